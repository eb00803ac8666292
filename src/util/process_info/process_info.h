// One sample of the memory of the own process, its container and the machine, the process's
// CPU usage and the load of the worker runtime. A plain value: copied into the latest-value
// channel by the sampler and copied out by readers on any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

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

// The latest sample, shared by the sampler (one writer) and the memory check of every append on
// any number of host threads. A sequence lock: a reader copies the sample and reads the
// sequence number twice, writing nothing, so readers on many cores share the cache lines
// without ever taking one from each other; a reader that met a store in progress copies again.
// store() is made by one writer at a time (the sampler's task); load() from any thread.
class ProcessInfoCell {
 public:
  explicit ProcessInfoCell(const ProcessInfo& initial = {}) { store(initial); }
  ProcessInfoCell(const ProcessInfoCell&) = delete;
  ProcessInfoCell& operator=(const ProcessInfoCell&) = delete;

  void store(const ProcessInfo& value) {
    Words w{};
    std::memcpy(w.data(), &value, sizeof value);
    const std::uint64_t seq = seq_.load(std::memory_order_relaxed);
    seq_.store(seq + 1, std::memory_order_relaxed);  // odd: a store is in progress
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < kWords; ++i) words_[i].store(w[i], std::memory_order_relaxed);
    seq_.store(seq + 2, std::memory_order_release);
  }

  ProcessInfo load() const {
    Words w;
    for (;;) {
      const std::uint64_t before = seq_.load(std::memory_order_acquire);
      if (before & 1) continue;
      for (std::size_t i = 0; i < kWords; ++i) w[i] = words_[i].load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) == before) break;
    }
    ProcessInfo value;
    std::memcpy(&value, w.data(), sizeof value);
    return value;
  }

 private:
  static_assert(std::is_trivially_copyable_v<ProcessInfo>);
  static constexpr std::size_t kWords = (sizeof(ProcessInfo) + 7) / 8;
  using Words = std::array<std::uint64_t, kWords>;

  alignas(64) std::atomic<std::uint64_t> seq_{0};
  std::array<std::atomic<std::uint64_t>, kWords> words_{};
};

}  // namespace nv
