#include "util/time/since_epoch.h"

#include <string>

namespace nv {
namespace {

constexpr std::string_view kBeforeEpoch = "second time provided was later than self";

void append_trimmed_fraction(std::string& out, std::uint64_t frac, int digits) {
  std::string f(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, frac /= 10)
    f[static_cast<std::size_t>(i)] = '0' + frac % 10;
  while (!f.empty() && f.back() == '0') f.pop_back();
  if (!f.empty()) {
    out += '.';
    out += f;
  }
}

// A duration in the largest unit that keeps it at least 1: "1s", "1.5s", "250ms", "3µs", "7ns".
std::string duration_debug(std::uint64_t total) {
  const std::uint64_t secs = total / 1'000'000'000, nanos = total % 1'000'000'000;
  std::string out;
  if (secs > 0) {
    out = std::to_string(secs);
    append_trimmed_fraction(out, nanos, 9);
    out += 's';
  } else if (nanos >= 1'000'000) {
    out = std::to_string(nanos / 1'000'000);
    append_trimmed_fraction(out, nanos % 1'000'000, 6);
    out += "ms";
  } else if (nanos >= 1'000) {
    out = std::to_string(nanos / 1'000);
    append_trimmed_fraction(out, nanos % 1'000, 3);
    out += "\xC2\xB5s";  // µs
  } else {
    out = std::to_string(nanos) + "ns";
  }
  return out;
}

}  // namespace

Result<DurationSinceEpoch> now_since_epoch(const Clock& clock) {
  const auto since =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch());
  if (since.count() < 0) {
    std::string message = "Failed to get current time: ";
    message += kBeforeEpoch;
    return std::unexpected(IngestError::fatal(
        std::move(message),
        make_cause(std::string(kBeforeEpoch),
                   "SystemTimeError(" +
                       duration_debug(0 - static_cast<std::uint64_t>(since.count())) + ")")));
  }
  const auto total = static_cast<std::uint64_t>(since.count());
  return DurationSinceEpoch{total / 1'000'000'000,
                            static_cast<std::uint32_t>(total % 1'000'000'000)};
}

Result<std::uint64_t> now_since_epoch_ms(const Clock& clock) {
  auto d = now_since_epoch(clock);
  if (!d) return std::unexpected(std::move(d).error());
  return d->as_millis();
}

}  // namespace nv
