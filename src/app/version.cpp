// The product version, the only thing a build of the program as another version changes.
#include "app/product.hpp"

namespace zelo::app {

const std::string_view kVersion = ZELO_VERSION_TEXT;

}  // namespace zelo::app
