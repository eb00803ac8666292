/*
 * Reads the injected wall clock and splits its time since the epoch into whole seconds and
 * nanoseconds. A reading before 1970 becomes a Fatal error whose cause shows the distance back to
 * the epoch.
 */
#include "util/time/since_epoch.h"

#include <string>

#include "util/time/duration_text.h"

namespace nv {
namespace {

constexpr std::string_view kBeforeEpoch = "second time provided was later than self";

}  // namespace

Result<DurationSinceEpoch> now_since_epoch(const Clock& clock) {
  const auto since =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch());
  // A negative count means the clock reads before the epoch.
  if (since.count() < 0) {
    std::string message = "Failed to get current time: ";
    message += kBeforeEpoch;
    // The distance is negated in unsigned arithmetic, which is defined even for the most negative
    // count. For -1500ms it is 1'500'000'000, shown as "1.5s".
    return std::unexpected(IngestError::fatal(
        std::move(message),
        make_cause(std::string(kBeforeEpoch),
                   "SystemTimeError(" +
                       format_duration_nanos(0 - static_cast<std::uint64_t>(since.count())) +
                       ")")));
  }
  const auto total = static_cast<std::uint64_t>(since.count());
  // Example: 1'700'000'000'123'456'789 ns splits into secs 1'700'000'000 and nanos 123'456'789.
  return DurationSinceEpoch{total / 1'000'000'000,
                            static_cast<std::uint32_t>(total % 1'000'000'000)};
}

Result<std::uint64_t> now_since_epoch_ms(const Clock& clock) {
  auto d = now_since_epoch(clock);
  // The error is passed on unchanged.
  if (!d) return std::unexpected(std::move(d).error());
  return d->as_millis();
}

}  // namespace nv
