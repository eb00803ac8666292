// The client-level metrics that the ingest client updates in its operations. Built once per
// client by client creation and kept in the client's live state; any thread may update them.
// The members marked (telemetry) are registered with the telemetry flag and reach the reports.
#pragma once

#include "prod/client_identifier.h"
#include "prod/metrics/metric_handles.h"
#include "prod/metrics/nv_api_metrics.h"

namespace nv {

struct ClientMetrics {
  Counter open_channel_error_count;                   // (telemetry)
  NvApiMetrics open_channel_api_metrics;              // api "open_channel" (telemetry)
  Counter drop_channel_error_count;
  NvApiMetrics drop_channel_api_metrics;              // api "drop_channel" (telemetry)
  Counter get_channel_status_error_count;
  Counter initiate_flush_count;
  Counter initiate_flush_error_count;
  Counter wait_for_flush_count;
  Counter wait_for_flush_error_count;
  NvApiMetrics get_channel_status_batch_api_metrics;  // api "get_channel_status_batch" (telemetry)

  // Registers the ten members, in this order, under the client's labels.
  static ClientMetrics create(const ClientIdentifier& client);
};

}  // namespace nv
