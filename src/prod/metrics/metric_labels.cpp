/*
 * Builds the label sets of client-level and channel-level metrics, turns them into the ordered
 * label list a MetricKey carries, and reads them back from a registered key. to_labels() and
 * from_key() mirror each other: the label keys one writes are the ones the other matches.
 */
#include "prod/metrics/metric_labels.h"

namespace nv {

MetricLabels MetricLabels::for_client(const ClientIdentifier& client) {
  return MetricLabels{client.client_name, client.db_name, client.schema_name, client.pipe_name,
                      std::nullopt,       std::nullopt,   false};
}

MetricLabels MetricLabels::for_channel(const ClientIdentifier& client,
                                       std::string_view channel_name) {
  MetricLabels labels = for_client(client);
  labels.channel_name = std::string(channel_name);
  return labels;
}

MetricLabels MetricLabels::with_telemetry() const {
  MetricLabels copy = *this;
  copy.telemetry = true;
  return copy;
}

std::vector<MetricLabel> MetricLabels::to_labels() const {
  std::vector<MetricLabel> labels;
  // Seven is the most to_labels() can emit: five fixed labels plus api_name and telemetry.
  labels.reserve(7);
  labels.push_back({"client_name", client_name});
  labels.push_back({"db_name", db_name});
  labels.push_back({"schema_name", schema_name});
  labels.push_back({"pipe_name", pipe_name});
  // A client-level set still emits channel_name, with empty text, so from_key() gives back an
  // empty channel name rather than none.
  labels.push_back({"channel_name", channel_name.value_or(std::string())});
  if (api_name) labels.push_back({"api_name", *api_name});
  if (telemetry) labels.push_back({"telemetry", "true"});
  return labels;
}

std::optional<MetricLabels> MetricLabels::from_key(const MetricKey& key,
                                                   const ClientIdentifier& client) {
  MetricLabels labels;
  for (const auto& [k, v] : key.labels()) {
    if (k == "client_name") {
      labels.client_name = v;
    } else if (k == "db_name") {
      labels.db_name = v;
    } else if (k == "schema_name") {
      labels.schema_name = v;
    } else if (k == "pipe_name") {
      labels.pipe_name = v;
    } else if (k == "channel_name") {
      labels.channel_name = v;
    } else if (k == "api_name") {
      labels.api_name = v;
    } else if (k == "telemetry") {
      labels.telemetry = v == "true";
    }
  }
  // The comparison runs after the loop, so when client_name is repeated, the last such label
  // decides.
  if (labels.client_name != client.client_name) return std::nullopt;
  return labels;
}

}  // namespace nv
