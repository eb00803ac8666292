// What a status cache entry holds for one channel, and the status given to a requested channel
// the service did not report. Plain values: built on any thread, copied freely.
// Nothing to stop: they own no task and no resource.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "prod/channel/channel_status.h"
#include "util/time/clock.h"

namespace nv {

// Status code given to a requested channel that the service did not report.
inline constexpr std::string_view kChannelMissingStatusCode =
    "ERR_CHANNEL_DOES_NOT_EXIST_OR_NOT_AUTHORIZED";

struct NotYetRefreshed {
  bool operator==(const NotYetRefreshed&) const = default;
};
struct NotReturned {
  bool operator==(const NotReturned&) const = default;
};
// No successful pass has reported on the channel yet / the last successful pass did not list it
// / the status the last successful pass brought.
using CachedStatus = std::variant<NotYetRefreshed, NotReturned, ChannelStatus>;

// The status of a requested channel the service did not report: only the name, the missing
// code, zero counters, absent optional fields and the current wall time of `clock`.
ChannelStatus missing_channel_status(std::string channel_name, const Clock& clock);

}  // namespace nv
