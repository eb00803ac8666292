// The JSON records the Java methods return inside their envelope: the channel status object and
// the status batch. Pure functions; any thread.
#pragma once

#include "prod/channel/channel_status.h"
#include "prod/channel_status_cache/channel_status_cache.h"
#include "util/json/json_writer.h"

namespace nv::jni {

// The fifteen members of a channel status, in their fixed order.
void write_channel_status(json::Writer& w, const ChannelStatus& status);
// {"channel_statuses":{"<name>":<status>,...}}
void write_channel_status_batch(json::Writer& w, const ChannelStatusMap& statuses);

}  // namespace nv::jni
