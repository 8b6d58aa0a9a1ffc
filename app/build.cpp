/*
 * Defines the version text that BuildServices prints, from the LANYARD_VERSION macro.
 */
#include "app/build.h"

namespace build {

const std::string_view Build = LANYARD_VERSION;

}  // namespace build
