#include "app_info.h"

namespace talven {
// TALVEN_VERSION comes from the build (the project's version in CMakeLists.txt).
constinit const std::string_view kVersion = TALVEN_VERSION;
}  // namespace talven
