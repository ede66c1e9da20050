#include "account/pkce.hpp"
