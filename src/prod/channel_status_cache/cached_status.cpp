/*
 * Builds the status reported for a requested channel the service left out, stamped with the
 * clock's current wall time.
 */
#include "prod/channel_status_cache/cached_status.h"

namespace nv {

ChannelStatus missing_channel_status(std::string channel_name, const Clock& clock) {
  NvChannelStatus nv;
  nv.channel_name = std::move(channel_name);
  nv.channel_status_code = std::string(kChannelMissingStatusCode);
  return ChannelStatus::from_nv(std::move(nv), clock.wall_now());
}

}  // namespace nv
