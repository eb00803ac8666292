// Time elapsed since the UNIX epoch on an injected wall clock, for report timestamps, token
// expiry and refresh planning. Callable from any thread; reads only the given clock.
#pragma once

#include <chrono>
#include <cstdint>

#include "prod/ingest_error.h"
#include "util/time/clock.h"

namespace nv {

// Whole seconds and the nanoseconds past them (0 to 999'999'999).
struct DurationSinceEpoch {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  // Whole milliseconds: secs * 1000 + nanos / 1'000'000.
  std::uint64_t as_millis() const { return secs * 1000 + nanos / 1'000'000; }
  std::chrono::nanoseconds as_nanos() const {
    return std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
  }
  bool operator==(const DurationSinceEpoch&) const = default;
};

// Fails with Fatal "Failed to get current time: second time provided was later than self" when
// the wall clock reads before 1970; the distance to the epoch is in the error's source.
Result<DurationSinceEpoch> now_since_epoch(const Clock& clock);

// now_since_epoch() in whole milliseconds.
Result<std::uint64_t> now_since_epoch_ms(const Clock& clock);

}  // namespace nv
