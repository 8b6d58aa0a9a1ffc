// The wall clock as records and protocol messages carry it.
#ifndef LANYARD_PKG_BASE_CLOCK_H_
#define LANYARD_PKG_BASE_CLOCK_H_

#include <cstdint>

namespace base {

// Whole seconds since the Unix epoch, from the system clock.
std::int64_t Now();

}  // namespace base

#endif  // LANYARD_PKG_BASE_CLOCK_H_
