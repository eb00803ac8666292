// One sample of the memory of the own process, its container and the machine, the process's
// CPU usage and the load of the worker runtime. A plain value: copied into the latest-value
// channel by the sampler and copied out by readers on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace nv {

// Allocator statistics; no allocator statistics are collected, so every count is 0.
struct JemallocStats {
  std::uint64_t allocated_bytes = 0;
  std::uint64_t active_bytes = 0;
  std::uint64_t metadata_bytes = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t mapped_bytes = 0;
  std::uint64_t retained_bytes = 0;

  bool operator==(const JemallocStats&) const = default;
  // "JemallocStats { allocated_bytes: 0, ... }"
  std::string fmt_debug() const;
};

struct ProcessInfo {
  std::uint64_t process_used_memory_bytes = 0;   // resident set of the own process
  std::uint64_t process_total_memory_bytes = 0;  // virtual size of the own process
  std::uint64_t pod_used_memory_bytes = 0;       // control-group usage; 0 without figures
  std::uint64_t pod_total_memory_bytes = 0;      // control-group limit; 0 without figures
  std::uint64_t system_used_memory_bytes = 0;    // total minus available physical memory
  std::uint64_t system_total_memory_bytes = 0;   // total physical memory
  float cpu_usage_percent = 0.0f;                // of one core, between two refreshes
  std::uint64_t num_workers = 0;                 // runtime worker threads; 0 off the runtime
  std::uint64_t num_tasks = 0;                   // tasks alive on that runtime
  std::uint64_t queue_depth = 0;                 // tasks waiting in its run queue
  JemallocStats jemalloc;

  bool operator==(const ProcessInfo&) const = default;
  // "ProcessInfo { process_used_memory_bytes: 1, ..., cpu_usage_percent: 0.0, ...,
  // jemalloc: JemallocStats { ... } }"
  std::string fmt_debug() const;
};

}  // namespace nv
