// The version text, fixed when the program is built.
#ifndef LANYARD_APP_BUILD_H_
#define LANYARD_APP_BUILD_H_

#include <string_view>

namespace build {

extern const std::string_view Build;

}  // namespace build

#endif  // LANYARD_APP_BUILD_H_
