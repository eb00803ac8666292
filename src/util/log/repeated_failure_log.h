// Paces the log lines of a failure that repeats while its cause lasts (descriptors used up, say):
// the first failure is logged at once, then at most one line per interval, each carrying the
// number of failures since the previous line, so that a loop retrying every few milliseconds
// cannot flood the log.
// Belongs to the one loop or task that meets the failures; not for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace nv {

class RepeatedFailureLog {
 public:
  explicit RepeatedFailureLog(std::chrono::nanoseconds interval) : interval_(interval) {}

  // Counts one failure met at `now` (a steady time); when a line is due, the number of failures
  // it reports: 1 for the first line, else the failures since the previous line.
  std::optional<std::uint64_t> failed(std::chrono::steady_clock::time_point now) noexcept {
    ++unreported_;
    if (last_line_ && now - *last_line_ < interval_) return std::nullopt;
    last_line_ = now;
    const std::uint64_t reported = unreported_;
    unreported_ = 0;
    return reported;
  }

 private:
  std::chrono::nanoseconds interval_;
  std::optional<std::chrono::steady_clock::time_point> last_line_;
  std::uint64_t unreported_ = 0;
};

}  // namespace nv
