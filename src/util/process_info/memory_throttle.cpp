/*
 * Builds the memory check from configuration and runs it against a sample. check() takes the
 * sample from the shared cell when one is set, and otherwise from the watch receiver.
 * check_sample() puts the request's need at seven times its size and first runs the absolute
 * process test. If that does not trigger, it runs the percentage tests. A triggered check is still
 * accepted when every switched-on dimension keeps more than the allowance free. Otherwise it
 * builds the refusal from truncated MB and KB figures. All arithmetic saturates at the 64-bit
 * maximum.
 */
#include "util/process_info/memory_throttle.h"

#include <limits>
#include <string>
#include <utility>

#include "util/config/config.h"

namespace nv {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Saturating, so that absurd figures or request sizes read as "very full" instead of wrapping
// around to a small number that would let the request through.
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  // Tests a > kMax - b before adding, so the sum never wraps; sat_add(kMax - 1, 5) gives kMax.
  return a > kMax - b ? kMax : a + b;
}
constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  // The b != 0 guard keeps kMax / b from dividing by zero; anything times zero is zero.
  return b != 0 && a > kMax / b ? kMax : a * b;
}
constexpr std::uint64_t sub0(std::uint64_t a, std::uint64_t b) {
  // Floors at zero, so usage above its total leaves no headroom instead of a huge one.
  return a > b ? a - b : 0;
}

// A total of 0, meaning no figures for that dimension, gives 0%, which never reaches a non-zero
// limit. Example: 2 GiB used, 70 MiB need, 4 GiB total gives (2048 + 70) × 100 / 4096 = 51,
// truncated.
constexpr std::uint64_t percentage(std::uint64_t used, std::uint64_t need, std::uint64_t total) {
  return total == 0 ? 0 : sat_mul(sat_add(used, need), 100) / total;
}

// Subtracts in two floored steps, so used > total or need > free both give 0 rather than wrapping.
constexpr std::uint64_t headroom(std::uint64_t used, std::uint64_t total, std::uint64_t need) {
  return sub0(sub0(total, used), need);
}

std::string join_identifier(std::string_view database, std::string_view schema,
                            std::string_view pipe, std::string_view client,
                            std::string_view channel) {
  std::string id;
  // The extra 4 bytes hold the four dots between the five names.
  id.reserve(database.size() + schema.size() + pipe.size() + client.size() + channel.size() + 4);
  id.append(database).append(".").append(schema).append(".").append(pipe).append(".");
  id.append(client).append(".").append(channel);
  return id;
}

constexpr std::uint64_t mb_to_bytes(std::uint32_t mb) {
  // Widening to 64 bits before the shift makes 4096 MB give 2^32 bytes exactly.
  return std::uint64_t{mb} << 20;
}

}  // namespace

MemoryThrottle MemoryThrottle::from_config(std::shared_ptr<const ProcessInfoCell> process_info,
                                           const Config& config) {
  return MemoryThrottle{std::move(process_info),
                        mb_to_bytes(config.mem_throttle_threshold_mb_by_process),
                        std::uint64_t{config.mem_throttle_threshold_percentage},
                        mb_to_bytes(config.skip_mem_throttle_if_available_mb),
                        config.mem_throttle_by_process,
                        config.mem_throttle_by_pod,
                        config.mem_throttle_by_system};
}

MemoryThrottle MemoryThrottle::from_config(WatchReceiver<ProcessInfo> process_info,
                                           const Config& config) {
  // Built with a null cell pointer, so check() falls through to `watched`.
  MemoryThrottle t = from_config(std::shared_ptr<const ProcessInfoCell>(), config);
  t.watched = std::move(process_info);
  return t;
}

Result<void> MemoryThrottle::check(std::string_view database, std::string_view schema,
                                   std::string_view pipe, std::string_view client,
                                   std::string_view channel, std::uint64_t request_bytes) const {
  // The cell wins when set. Otherwise `watched` must hold a receiver, as from_config over a
  // channel leaves it.
  if (process_info) {
    return check_sample(process_info->load(), database, schema, pipe, client, channel,
                        request_bytes);
  }
  return check_sample(watched->get(), database, schema, pipe, client, channel, request_bytes);
}

Result<void> MemoryThrottle::check_sample(const ProcessInfo& s, std::string_view database,
                                          std::string_view schema, std::string_view pipe,
                                          std::string_view client, std::string_view channel,
                                          std::uint64_t request_bytes) const {
  // Saturates, so a huge request makes need the 64-bit maximum instead of a small wrapped number.
  const std::uint64_t need = sat_mul(request_bytes, 7);
  const std::uint64_t process_pct =
      percentage(s.process_used_memory_bytes, need, s.process_total_memory_bytes);
  const std::uint64_t pod_pct = percentage(s.pod_used_memory_bytes, need, s.pod_total_memory_bytes);
  const std::uint64_t system_pct =
      percentage(s.system_used_memory_bytes, need, s.system_total_memory_bytes);

  // Needs both a non-zero limit and the process switch on. The test is strict: used + need equal
  // to the limit still passes.
  const bool over_process_limit =
      mem_throttle_threshold_bytes_by_process != 0 && mem_throttle_by_process &&
      sat_add(s.process_used_memory_bytes, need) > mem_throttle_threshold_bytes_by_process;
  // The percentage tests run only when the absolute test did not trigger. A percentage of 0 turns
  // them off, and reaching the limit exactly counts as over.
  if (!over_process_limit) {
    const std::uint64_t limit = mem_throttle_threshold_percentage;
    if (limit == 0) return {};
    const bool over = (mem_throttle_by_process && process_pct >= limit) ||
                      (mem_throttle_by_pod && pod_pct >= limit) ||
                      (mem_throttle_by_system && system_pct >= limit);
    if (!over) return {};
  }

  // Over a limit: still accept while every counted dimension has more than the configured
  // headroom left after the request.
  if (skip_mem_throttle_if_available_bytes != 0) {
    // An allowance of 0 skips this step, so every triggered request is refused. Headroom must be
    // strictly greater than the allowance.
    const std::uint64_t floor = skip_mem_throttle_if_available_bytes;
    const bool process_ok =
        !mem_throttle_by_process ||
        headroom(s.process_used_memory_bytes, s.process_total_memory_bytes, need) > floor;
    const bool system_ok =
        !mem_throttle_by_system ||
        headroom(s.system_used_memory_bytes, s.system_total_memory_bytes, need) > floor;
    // A pod with total 0 counts as fine. A switched-on process or system with total 0 has 0
    // headroom and fails.
    const bool pod_ok = !mem_throttle_by_pod || s.pod_total_memory_bytes == 0 ||
                        headroom(s.pod_used_memory_bytes, s.pod_total_memory_bytes, need) > floor;
    if (process_ok && system_ok && pod_ok) return {};
  }

  std::string id = join_identifier(database, schema, pipe, client, channel);
  // Every figure is truncated by the shift: 1023 bytes of request report as 0 KB.
  const std::uint64_t threshold_mb = mem_throttle_threshold_bytes_by_process >> 20;
  const std::uint64_t used_mb = s.process_used_memory_bytes >> 20;
  const std::uint64_t system_mb = s.system_used_memory_bytes >> 20;
  const std::uint64_t request_kb = request_bytes >> 10;
  // The kind follows only pod_pct != 0, whether or not the pod switch is on.
  if (pod_pct != 0) {
    return std::unexpected(IngestError{errors::MemoryThresholdExceededInContainer{
        std::move(id), threshold_mb, used_mb, s.pod_used_memory_bytes >> 20, system_mb,
        mem_throttle_threshold_percentage, process_pct, pod_pct, system_pct, request_kb}});
  }
  return std::unexpected(IngestError{errors::MemoryThresholdExceeded{
      std::move(id), threshold_mb, used_mb, system_mb, mem_throttle_threshold_percentage,
      process_pct, system_pct, request_kb}});
}

}  // namespace nv
