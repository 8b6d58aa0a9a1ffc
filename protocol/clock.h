// The wall clock as records and protocol messages carry it.
#ifndef LANYARD_PROTOCOL_CLOCK_H_
#define LANYARD_PROTOCOL_CLOCK_H_

#include <cstdint>

namespace protocol {

// Whole seconds since the Unix epoch, from the system clock.
std::int64_t Now();

}  // namespace protocol

#endif  // LANYARD_PROTOCOL_CLOCK_H_
