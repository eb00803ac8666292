// The per-client memory check of every append: refuses a request when accepting it would push
// the own process, its container or the machine past the configured memory limits.
// Built once at client creation and shared, read-only, by the client's channels; check() may
// run on any number of threads at once and writes no shared memory: it reads the sampler's
// latest sample from a ProcessInfoCell, which it keeps alive as long as the record lives.
#pragma once

#include <cstdint>
#include <string_view>

#include "prod/ingest_error.h"
#include "util/process_info/process_info.h"
#include <memory>
#include <optional>

#include "util/runtime/watch.h"

namespace nv {

struct Config;

struct MemoryThrottle {
  // The sampler's latest sample (process_info_sample(), or a cell a test fills).
  std::shared_ptr<const ProcessInfoCell> process_info;
  std::uint64_t mem_throttle_threshold_bytes_by_process = 0;  // 0: no absolute process limit
  std::uint64_t mem_throttle_threshold_percentage = 90;       // 0: no percentage test
  std::uint64_t skip_mem_throttle_if_available_bytes = std::uint64_t{1024} << 20;
  bool mem_throttle_by_process = true;
  bool mem_throttle_by_pod = true;
  bool mem_throttle_by_system = true;
  // A latest-value channel read instead, when the throttle was built from one rather than from
  // a cell; each check then takes the channel's shared lock.
  std::optional<WatchReceiver<ProcessInfo>> watched;

  // The record a client builds once from its configuration: the MB settings in bytes (2^20 per
  // MB, reckoned in 64 bits, so 4096 MB and more stay exact) and the switches as they are.
  static MemoryThrottle from_config(std::shared_ptr<const ProcessInfoCell> process_info,
                                    const Config& config);
  // The same over a latest-value channel of samples (a test's own sampler); each check then
  // takes the channel's shared lock. The process-wide sampler is read through its cell,
  // process_info_sample().
  static MemoryThrottle from_config(WatchReceiver<ProcessInfo> process_info, const Config& config);

  // Reckons the request's memory need as 7 × `request_bytes` and tests it against the latest
  // sample. Accepting never allocates, never waits and writes nothing shared. A refusal is
  // MemoryThresholdExceededInContainer when the sample has pod figures (non-zero pod percentage),
  // else MemoryThresholdExceeded; the channel identifier is the five names joined by ".".
  Result<void> check(std::string_view database, std::string_view schema, std::string_view pipe,
                     std::string_view client, std::string_view channel,
                     std::uint64_t request_bytes) const;

  // The same test against a given sample.
  Result<void> check_sample(const ProcessInfo& sample, std::string_view database,
                            std::string_view schema, std::string_view pipe, std::string_view client,
                            std::string_view channel, std::uint64_t request_bytes) const;
};

}  // namespace nv
