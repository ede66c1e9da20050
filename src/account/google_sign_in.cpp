#include "account/google_sign_in.hpp"
