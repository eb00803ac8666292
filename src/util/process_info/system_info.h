// Reads the operating system's memory and process figures: /proc for the machine and the own
// process, the control-group files for the container. Every path is taken under a root prefix
// (empty for the real file system; a fixture directory in tests).
// A SystemInfo belongs to one sampling task and is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/execution_env/env.h"

namespace nv {

struct CgroupMemory {
  std::uint64_t used = 0;   // bytes in use by the group
  std::uint64_t limit = 0;  // the group's limit in bytes
  bool operator==(const CgroupMemory&) const = default;
};

// Limits above 2^60 bytes mean "no limit" (the unlimited version-1 value is near 2^63).
inline constexpr std::uint64_t kMaxCgroupLimit = std::uint64_t{1} << 60;

// Both texts, trimmed of white space, as unsigned decimals (optional leading "+"); none when
// either is not a number or the limit is above 2^60. So "max" gives none.
std::optional<CgroupMemory> parse_cgroup_memory_pair(std::string_view usage,
                                                     std::string_view limit);

// Version-2 files (memory.current, memory.max) first, then version 1 (memory.usage_in_bytes,
// memory.limit_in_bytes); none when neither gives a pair.
std::optional<CgroupMemory> read_cgroup_memory(std::string_view root);

// Whether the container's memory is to be read: never when `check_kubectl_memory` is false;
// otherwise when KUBERNETES_SERVICE_HOST is set (an empty value counts) or the service-account
// directory /var/run/secrets/kubernetes.io exists.
bool detect_kubernetes(bool check_kubectl_memory, const EnvGetter& env, std::string_view root);

// The figures of one process after a refresh.
struct ProcessEntry {
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  float cpu_usage_percent = 0.0f;
};

class SystemInfo {
 public:
  explicit SystemInfo(std::string root = "");

  // Re-reads the machine's physical memory figures.
  void refresh_memory();
  // Re-reads CPU time and memory of `pid` only. CPU usage is the CPU time used since the
  // previous refresh of the same process over the time elapsed (`now`), in percent of one core;
  // 0 at the first refresh.
  void refresh_process(int pid, std::chrono::steady_clock::time_point now);
  // The process as of the last refresh; null when it was not found.
  const ProcessEntry* process(int pid) const;
  // Why the last refresh_process() found no process: the errno of the failed read of its stat
  // file (ENOENT when there is no such process; EMFILE when the process is out of descriptors,
  // and so on), or 0 when the file was read but could not be parsed, or the refresh succeeded.
  int process_error() const { return process_error_; }

  std::uint64_t total_memory() const { return total_memory_; }
  std::uint64_t used_memory() const { return used_memory_; }

 private:
  std::string root_;
  std::string buf_;  // reused between refreshes
  std::uint64_t total_memory_ = 0;
  std::uint64_t used_memory_ = 0;
  int pid_ = -1;
  std::optional<ProcessEntry> entry_;
  int process_error_ = 0;
  std::uint64_t last_cpu_ticks_ = 0;
  std::chrono::steady_clock::time_point last_refresh_{};
  bool has_last_ = false;
};

// Reads a whole file under `root` into `out`, as bytes; false when it cannot be read.
bool read_raw_file(std::string_view root, std::string_view path, std::string& out);
// The same for a file that must be text: false also when it is not valid UTF-8.
bool read_text_file(std::string_view root, std::string_view path, std::string& out);

}  // namespace nv
