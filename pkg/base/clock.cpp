/*
 * Cuts the system clock's time to whole seconds, dropping the fraction.
 */
#include "pkg/base/clock.h"

#include <chrono>

namespace base {

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace base
