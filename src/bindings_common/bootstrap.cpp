#include "bindings_common/bootstrap.h"

#include "prod/metrics/metrics.h"
#include "util/execution_env/execution_env.h"
#include "util/fips_init/fips.h"
#include "util/log/log.h"
#include "util/process_info/process_info_provider.h"
#include "util/runtime/runtime.h"
#include "util/text/uuid.h"

namespace nv {
namespace {
constexpr std::string_view kLogTarget = "core";
}  // namespace

std::optional<std::string> bootstrap_internal(const BootstrapSettings& settings) {
  // Sets up libcrypto before the runtime starts: the runtime's workers are then stopped at
  // exit before libcrypto is cleaned up.
  if (const auto& failure = fips_outcome()) {
    return "FIPS initialization failed: " + IngestError::fatal(*failure).fmt_display();
  }
  if (auto rt = init_runtime(std::nullopt); !rt) {
    return "Failed to initialize runtime: " + rt.error().fmt_display();
  }
  if (settings.enable_logger) {
    init_logger(settings.log_level ? std::optional<std::string_view>(*settings.log_level)
                                   : std::nullopt);
  }
  if (auto sampler = init_process_info_provider(settings.process_info_refresh_duration_ms,
                                                settings.check_kubectl_memory);
      !sampler) {
    return "Failed to initialize backpressure_handler: " + sampler.error().fmt_display();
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
  if (!metrics) return "Failed to initialize metrics: " + metrics.error().fmt_display();
  return std::nullopt;
}

std::optional<std::string> bootstrap_from_env(std::string language,
                                              std::string language_version) {
  return bootstrap_internal(
      bootstrap_settings_from_env(std::move(language), std::move(language_version)));
}

}  // namespace nv
