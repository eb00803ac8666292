// The short text of a duration, in the largest unit that keeps it at least 1, with the decimals
// that are not zero: "1s", "1.5s", "7200s", "750ms", "3µs", "7ns". Used in debug texts.
// Plain functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace nv {

// `nanos` nanoseconds as a short text.
std::string format_duration_nanos(std::uint64_t nanos);
// A negative duration shows as "0ns".
std::string format_duration_short(std::chrono::nanoseconds d);

}  // namespace nv
