// The label set of a metric: which client, channel and service API it belongs to, and whether
// it is also reported to the service as telemetry. A plain value, copied freely by any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prod/client_identifier.h"
#include "prod/metrics/metric_key.h"

namespace nv {

struct MetricLabels {
  std::string client_name;
  std::string db_name;
  std::string schema_name;
  std::string pipe_name;
  // Absent for client-level metrics.
  std::optional<std::string> channel_name;
  // The service API the metric is about (set by NvApiMetrics::create).
  std::optional<std::string> api_name;
  // Also reported to the service as telemetry.
  bool telemetry = false;

  // Client-level labels: no channel, no API, not telemetry.
  static MetricLabels for_client(const ClientIdentifier& client);
  // Channel-level labels: the client's names and the channel's name.
  static MetricLabels for_channel(const ClientIdentifier& client, std::string_view channel_name);
  // Same, from any channel identity that carries the five names.
  template <typename ChannelId>
    requires requires(const ChannelId& c) {
      c.db_name;
      c.schema_name;
      c.pipe_name;
      c.client_name;
      c.channel_name;
    }
  static MetricLabels for_channel(const ChannelId& c) {
    return MetricLabels{std::string(c.client_name), std::string(c.db_name),
                        std::string(c.schema_name), std::string(c.pipe_name),
                        std::string(c.channel_name), std::nullopt, false};
  }

  // A copy with `telemetry` set.
  MetricLabels with_telemetry() const;

  // The label list, always in this order: client_name, db_name, schema_name, pipe_name,
  // channel_name (empty text when absent; always present), api_name (only when set),
  // telemetry = "true" (only when set). So 5, 6 or 7 labels.
  std::vector<MetricLabel> to_labels() const;
  // The same list, to be shared by the keys of every metric registered under these labels.
  LabelList to_label_list() const { return make_label_list(to_labels()); }

  // The label set of a registered metric, when its client_name label equals `client`'s client
  // name byte for byte; none otherwise (the metric belongs to another client). Unknown labels
  // are ignored; of a repeated key the later label wins; channel_name and api_name are present
  // whenever the key has the label, even with empty text; telemetry only for exactly "true".
  static std::optional<MetricLabels> from_key(const MetricKey& key,
                                              const ClientIdentifier& client);

  bool operator==(const MetricLabels&) const = default;
};

}  // namespace nv
