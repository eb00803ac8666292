/*
 * Registers a client's metrics under labels derived from its identifier; each counter or API
 * metric group goes either under those plain labels or under a telemetry-flagged copy of them.
 */
#include "prod/metrics/client_metrics.h"

#include "prod/metrics/metric_factory.h"
#include "prod/metrics/metric_labels.h"

namespace nv {

ClientMetrics ClientMetrics::create(const ClientIdentifier& client) {
  const MetricLabels plain = MetricLabels::for_client(client);
  const MetricLabels telemetry = plain.with_telemetry();
  ClientMetrics m;
  m.open_channel_error_count = create_counter("open_channel_error_count", telemetry);
  m.open_channel_api_metrics = NvApiMetrics::create("open_channel", telemetry);
  // Unlike the drop_channel API metrics, this error counter is registered with the plain labels,
  // so it carries no telemetry flag.
  m.drop_channel_error_count = create_counter("drop_channel_error_count", plain);
  m.drop_channel_api_metrics = NvApiMetrics::create("drop_channel", telemetry);
  m.get_channel_status_error_count = create_counter("get_channel_status_error_count", plain);
  m.initiate_flush_count = create_counter("initiate_flush_count", plain);
  m.initiate_flush_error_count = create_counter("initiate_flush_error_count", plain);
  m.wait_for_flush_count = create_counter("wait_for_flush_count", plain);
  m.wait_for_flush_error_count = create_counter("wait_for_flush_error_count", plain);
  m.get_channel_status_batch_api_metrics =
      NvApiMetrics::create("get_channel_status_batch", telemetry);
  return m;
}

}  // namespace nv
