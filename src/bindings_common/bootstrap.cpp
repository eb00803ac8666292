#include "bindings_common/bootstrap.h"

#include <mutex>

#include "prod/metrics/metrics.h"
#include "util/execution_env/execution_env.h"
#include "util/fips_init/fips.h"
#include "util/log/log.h"
#include "util/process_info/process_info_provider.h"
#include "util/runtime/runtime.h"
#include "util/sync/mutex.h"
#include "util/text/uuid.h"

namespace nv {
namespace {
constexpr std::string_view kLogTarget = "core";

// Calls run one at a time. Set while the process runtime was started by a call that failed at a
// later step: the next call takes it over instead of failing for good at the runtime step.
Mutex g_bootstrap_mutex;
bool g_runtime_of_failed_call NV_GUARDED_BY(g_bootstrap_mutex) = false;

std::string sampler_failure(const IngestError& error) {
  return "Failed to initialize backpressure_handler: " + error.fmt_display();
}
std::string metrics_failure(const IngestError& error) {
  return "Failed to initialize metrics: " + error.fmt_display();
}
}  // namespace

std::optional<std::string> bootstrap_internal(const BootstrapSettings& settings) {
  MutexLock lock(g_bootstrap_mutex);
  // Sets up libcrypto before the runtime starts: the runtime's workers are then stopped at
  // exit before libcrypto is cleaned up.
  if (const auto& failure = fips_outcome()) {
    return "FIPS initialization failed: " + IngestError::fatal(*failure).fmt_display();
  }
  // Settings refused by a later step are refused before anything starts, so that a call with
  // corrected settings can still bring the process up.
  if (auto checked = check_process_info_refresh(settings.process_info_refresh_duration_ms);
      !checked) {
    return sampler_failure(checked.error());
  }
  if (settings.enable_metrics) {
    if (auto checked = check_recorder_address(settings.metrics_ip, settings.metrics_port);
        !checked) {
      return metrics_failure(checked.error());
    }
  }
  if (!g_runtime_of_failed_call) {
    if (auto rt = init_runtime(std::nullopt); !rt) {
      return "Failed to initialize runtime: " + rt.error().fmt_display();
    }
  }
  // Until the last step succeeds: the steps after this one can also fail (the process lookup of
  // the sampler, the exporter's port, the workers' start), and each can run again.
  g_runtime_of_failed_call = true;
  if (settings.enable_logger) {
    init_logger(settings.log_level ? std::optional<std::string_view>(*settings.log_level)
                                   : std::nullopt);
  }
  // Waiting for the workers here, and not only in new_client, says at the call that started them
  // that they cannot start, instead of leaving the first client to wait for them; after the
  // logger's step, so that new_client can still log why it made no client.
  if (auto rt = runtime(); rt) {
    if (auto started = rt->workers_started(kWorkerStartLimit); !started) {
      return "Failed to initialize runtime: " + started.error().fmt_display();
    }
  }
  if (auto sampler = init_process_info_provider(settings.process_info_refresh_duration_ms,
                                                settings.check_kubectl_memory);
      !sampler) {
    return sampler_failure(sampler.error());
  }
  const std::string sdk_id = new_uuid_v4();
  const std::string language = settings.language.value_or("unknown");
  const std::string version = settings.language_version.value_or("unknown");
  const bool shaded = settings.shaded.value_or(false);
  NV_LOG_INFO(kLogTarget,
              "SDK execution environment initialized: language={}, version={}, shaded={}, "
              "sdk_id={}",
              language, version, shaded, sdk_id);
  // A record set by an earlier call stays; the failure is of no consequence.
  (void)ExecutionEnvironmentInfo::init(language, version, shaded, sdk_id);
  auto metrics = settings.enable_metrics
                     ? install_recorders(settings.metrics_ip, settings.metrics_port)
                     : install_telemetry_recorder();
  if (!metrics) return metrics_failure(metrics.error());
  g_runtime_of_failed_call = false;
  return std::nullopt;
}

std::optional<std::string> bootstrap_from_env(std::string language,
                                              std::string language_version) {
  return bootstrap_internal(
      bootstrap_settings_from_env(std::move(language), std::move(language_version)));
}

}  // namespace nv
