/*
 * Checks MemoryThrottle's decisions and refusal contents on hand-made samples. It also checks that
 * ProcessInfoCell readers see whole samples while stores run, and that from_config converts and
 * copies the settings. Sample turns six figures into a ProcessInfo, and Settings lists the
 * throttle's fields in member order. make_throttle puts the sample in a fresh cell. run() then
 * checks it under the fixed names db, sch, pipe, cli and ch, which a refusal joins as
 * "db.sch.pipe.cli.ch".
 */
#include "util/process_info/memory_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <optional>
#include <string>

#include "util/config/config.h"
#include "testing/matchers.h"

namespace nv {
namespace {

using ::testing::Field;
using testing::IsIngestError;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = KiB * 1024;
constexpr std::uint64_t GiB = MiB * 1024;

// Brace-initialised by position: process used and total, pod used and total, then system used and
// total.
struct Sample {
  std::uint64_t process_used = 0, process_total = 0;
  std::uint64_t pod_used = 0, pod_total = 0;
  std::uint64_t system_used = 0, system_total = 0;

  ProcessInfo info() const {
    ProcessInfo p;
    p.process_used_memory_bytes = process_used;
    p.process_total_memory_bytes = process_total;
    p.pod_used_memory_bytes = pod_used;
    p.pod_total_memory_bytes = pod_total;
    p.system_used_memory_bytes = system_used;
    p.system_total_memory_bytes = system_total;
    return p;
  }
};

// The defaults match MemoryThrottle's own, so {} means the default configuration.
struct Settings {
  std::uint64_t limit_bytes = 0;
  std::uint64_t percentage = 90;
  std::uint64_t skip_bytes = 1024 * MiB;
  bool by_process = true, by_pod = true, by_system = true;
};

MemoryThrottle make_throttle(const Settings& st, const ProcessInfo& sample) {
  auto cell = std::make_shared<ProcessInfoCell>(sample);
  // Aggregate initialisation by member order leaves `watched` empty, so check() reads the cell.
  return MemoryThrottle{cell,        st.limit_bytes, st.percentage, st.skip_bytes, st.by_process,
                        st.by_pod, st.by_system};
}

Result<void> run(const Settings& st, const Sample& s, std::uint64_t request) {
  return make_throttle(st, s.info()).check("db", "sch", "pipe", "cli", "ch", request);
}

// 2 GiB used of 4 GiB by the process; pod and system figures are zero.
const Sample kProcess2of4{2 * GiB, 4 * GiB};

TEST(MemoryThrottle, SystemOverThresholdWithoutHeadroomRefuses) {
  Sample s = kProcess2of4;
  s.system_used = 15 * GiB, s.system_total = 16 * GiB;
  // The need is 70 MiB. System: (15360 + 70) × 100 / 16384 = 94 ≥ 90, with 16384 − 15360 − 70 =
  // 954 MiB free, below the 1024 MiB allowance, so the request is refused. Process: (2048 + 70) ×
  // 100 / 4096 = 51.
  auto r = run({}, s, 10 * MiB);
  ASSERT_FALSE(r);
  const auto* e = r.error().get_if<errors::MemoryThresholdExceeded>();
  ASSERT_NE(e, nullptr) << r.error().fmt_debug();
  EXPECT_EQ(e->channel_identifier, "db.sch.pipe.cli.ch");
  EXPECT_EQ(e->mem_throttle_threshold_mb, 0u);
  EXPECT_EQ(e->mem_used_mb, 2048u);
  EXPECT_EQ(e->system_mem_used, 15360u);
  EXPECT_EQ(e->mem_throttle_threshold_percentage, 90u);
  EXPECT_EQ(e->process_mem_used_percentage, 51u);
  EXPECT_EQ(e->system_mem_used_percentage, 94u);
  EXPECT_EQ(e->current_request_size_kb, 10240u);
  EXPECT_EQ(r.error().http_status_code(), 429);
}

TEST(MemoryThrottle, PodOverThresholdRefusesWithContainerKind) {
  Sample s = kProcess2of4;
  s.pod_used = 900 * MiB, s.pod_total = 1024 * MiB;
  s.system_used = 8 * GiB, s.system_total = 64 * GiB;
  // The need is 28 MiB. Pod: (900 + 28) × 100 / 1024 = 90 ≥ 90, with only 96 MiB free, so the
  // request is refused. The non-zero pod percentage picks the container kind.
  auto r = run({}, s, 4 * MiB);
  ASSERT_FALSE(r);
  const auto* e = r.error().get_if<errors::MemoryThresholdExceededInContainer>();
  ASSERT_NE(e, nullptr) << r.error().fmt_debug();
  EXPECT_EQ(e->pod_mem_used, 900u);
  EXPECT_EQ(e->pod_mem_used_percentage, 90u);
  EXPECT_EQ(e->mem_used_mb, 2048u);
  EXPECT_EQ(e->system_mem_used, 8192u);
  EXPECT_EQ(e->current_request_size_kb, 4096u);
}

// Each case: settings, sample, request size, and whether the check accepts.
struct Case {
  const char* name;
  // Brace-initialised by position: absolute limit, percentage, allowance, then the process, pod
  // and system switches.
  Settings settings;
  Sample sample;
  std::uint64_t request;
  bool accepted;
};

// In the first case the system reaches (59392 + 70) × 100 / 65536 = 90 and triggers. System keeps
// 6074 MiB free and process 1978 MiB, and pod total 0 counts as fine, so it is accepted. With the
// same sample and no allowance, it is refused.
const Case kCases[] = {
    // The system reaches exactly 90% (>= triggers), but process and system keep > 1 GiB free.
    {"exact threshold with headroom",
     {},
     {2 * GiB, 4 * GiB, 0, 0, 58 * GiB, 64 * GiB},
     10 * MiB,
     true},
    {"percentage 0 and no process limit",
     {0, 0},
     {4 * GiB, 4 * GiB, 0, 0, 16 * GiB, 16 * GiB},
     100 * MiB,
     true},
    {"no headroom allowance refuses every triggered request",
     {0, 90, 0},
     {2 * GiB, 4 * GiB, 0, 0, 58 * GiB, 64 * GiB},
     10 * MiB,
     false},
    {"below every threshold", {}, {1 * GiB, 4 * GiB, 0, 0, 4 * GiB, 16 * GiB}, 10 * MiB, true},
    // Process limit 100 MB, 99 MB used, 200 KiB request (1400 KiB need): the absolute test
    // triggers even though every percentage is low.
    {"absolute limit without headroom allowance",
     {100 * MiB, 90, 0},
     {99 * MiB, 64 * GiB, 0, 0, 2 * GiB, 64 * GiB},
     200 * KiB,
     false},
    {"absolute limit with headroom",
     {100 * MiB, 90, 1024 * MiB},
     {99 * MiB, 64 * GiB, 0, 0, 2 * GiB, 64 * GiB},
     200 * KiB,
     true},
    {"absolute limit ignored when not throttling by process",
     {100 * MiB, 90, 0, false},
     {99 * MiB, 64 * GiB, 0, 0, 2 * GiB, 64 * GiB},
     200 * KiB,
     true},
    {"no figures: only the absolute test can trigger", {}, {}, 1 * GiB, true},
    {"no figures and an absolute limit", {100 * MiB, 90, 0}, {}, 20 * MiB, false},
    {"pod ignored when not throttling by pod",
     {0, 90, 1024 * MiB, true, false, true},
     {1 * GiB, 64 * GiB, 1000 * MiB, 1024 * MiB, 2 * GiB, 64 * GiB},
     MiB,
     true},
    // Headroom must be strictly greater than the allowance.
    {"headroom equal to allowance refuses",
     {0, 50, 1024 * MiB, false, false, true},
     {0, 0, 0, 0, 1 * GiB, 2 * GiB},
     0,
     false},
    {"headroom one byte above allowance accepts",
     {0, 50, 1024 * MiB - 1, false, false, true},
     {0, 0, 0, 0, 1 * GiB, 2 * GiB},
     0,
     true},
};

// For example, the absolute cases have a need of 1400 KiB, and 99 MiB plus 1400 KiB exceeds 100
// MiB. Only a switched-off process test or 64 GiB of process headroom lets those through. With no
// figures and a 100 MiB limit, 20 MiB × 7 = 140 MiB is over.
TEST(MemoryThrottle, Decisions) {
  for (const auto& c : kCases) {
    auto r = run(c.settings, c.sample, c.request);
    // The case name labels a failing decision.
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
  }
}

TEST(MemoryThrottle, KindFollowsPodPercentageEvenWhenPodIsNotThrottled) {
  Settings st;
  st.by_pod = false;
  // The pod is at (100 + 70) × 100 / 1024 = 16%, which is non-zero, so the container kind is used
  // though the pod is not throttled. The refusal itself comes from the system at 94%.
  Sample s{2 * GiB, 4 * GiB, 100 * MiB, 1024 * MiB, 15 * GiB, 16 * GiB};
  auto r = run(st, s, 10 * MiB);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<errors::MemoryThresholdExceededInContainer>());

  // Pod figures whose percentage truncates to 0 give the plain kind.
  s.pod_used = 0, s.pod_total = 1000 * GiB;
  // (0 + 70 MiB) × 100 / 1000 GiB truncates to 0, so the plain kind is used.
  r = run(st, s, 10 * MiB);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<errors::MemoryThresholdExceeded>());
}

TEST(MemoryThrottle, SmallRequestReportsZeroKilobytes) {
  Sample s{2 * GiB, 4 * GiB, 0, 0, 16 * GiB, 16 * GiB};
  // The system is already full and has no headroom, so it is refused; 1023 >> 10 reports 0 KB.
  auto r = run({}, s, 1023);
  ASSERT_FALSE(r);
  EXPECT_THAT(r, IsIngestError<errors::MemoryThresholdExceeded>(
                     Field(&errors::MemoryThresholdExceeded::current_request_size_kb, 0u)));
}

TEST(MemoryThrottle, HugeFiguresSaturateInsteadOfWrapping) {
  // 7 x request and (used + need) x 100 overflow 64 bits; wrapping would produce a small
  // percentage and accept.
  Sample s{1, 4 * GiB, 0, 0, 1, 16 * GiB};
  // 7 × 2^62 saturates the need to the maximum, and so do the sum and its × 100. The system
  // percentage becomes UINT64_MAX / 16 GiB.
  auto r = run({}, s, std::uint64_t{1} << 62);
  ASSERT_FALSE(r);
  EXPECT_THAT(r, IsIngestError<errors::MemoryThresholdExceeded>(
                     Field(&errors::MemoryThresholdExceeded::system_mem_used_percentage,
                           UINT64_MAX / (16 * GiB))));
}

TEST(MemoryThrottle, ReadsTheLatestPublishedSample) {
  auto cell = std::make_shared<ProcessInfoCell>(Sample{1 * GiB, 4 * GiB, 0, 0, 1 * GiB, 16 * GiB}.info());
  // Only the cell is given; every other field keeps its default.
  const MemoryThrottle throttle{cell};
  EXPECT_TRUE(throttle.check("d", "s", "p", "c", "ch", MiB));
  // Stores into the same cell the throttle shares, so the next check sees the new figures: 15 ×
  // 1024 + 900 = 16260 MiB.
  cell->store(Sample{1 * GiB, 4 * GiB, 0, 0, 15 * GiB + 900 * MiB, 16 * GiB}.info());
  auto r = throttle.check("d", "s", "p", "c", "ch", MiB);
  ASSERT_FALSE(r);
  EXPECT_THAT(r, IsIngestError<errors::MemoryThresholdExceeded>(
                     Field(&errors::MemoryThresholdExceeded::system_mem_used, 16260u)));
}

// Readers on several threads while the sampler stores as fast as it can: every sample read is
// one that was stored whole, never a mix of two.
TEST(ProcessInfoCell, ReadersSeeWholeSamples) {
  // Every field is derived from i, so a reader can rebuild the whole expected sample from
  // process_used alone and spot a mix of two stores.
  auto sample = [](std::uint64_t i) {
    ProcessInfo p;
    p.process_used_memory_bytes = i;
    p.process_total_memory_bytes = i * 3;
    p.pod_used_memory_bytes = i + 7;
    p.system_total_memory_bytes = ~i;
    p.cpu_usage_percent = static_cast<float>(i % 1000);
    p.jemalloc.retained_bytes = i * 5;
    return p;
  };
  ProcessInfoCell cell(sample(0));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        const ProcessInfo p = cell.load();
        // Any field that differs from the sample rebuilt from i counts as a torn read.
        if (p != sample(p.process_used_memory_bytes)) ++torn;
      }
    });
  }
  for (std::uint64_t i = 1; i <= 200'000; ++i) cell.store(sample(i));
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  // After the stores end, the cell holds the last one.
  EXPECT_EQ(cell.load(), sample(200'000));
}

TEST(MemoryThrottle, FromConfig) {
  auto rx = std::make_shared<ProcessInfoCell>();
  const MemoryThrottle defaults = MemoryThrottle::from_config(rx, Config{});
  EXPECT_EQ(defaults.mem_throttle_threshold_bytes_by_process, 0u);
  EXPECT_EQ(defaults.mem_throttle_threshold_percentage, 90u);
  EXPECT_EQ(defaults.skip_mem_throttle_if_available_bytes, 1024 * MiB);
  EXPECT_TRUE(defaults.mem_throttle_by_process && defaults.mem_throttle_by_pod &&
              defaults.mem_throttle_by_system);

  // Sizes of 4096 MB and more do not fit 32 bits once in bytes.
  const struct {
    std::uint32_t mb;
    std::uint64_t bytes;
  } kSizes[] = {{1, MiB},
                {4095, 4095 * MiB},
                {4096, 4 * GiB},
                {10'000, 10'000 * MiB},
                {UINT32_MAX, std::uint64_t{UINT32_MAX} * MiB}};
  for (const auto& size : kSizes) {
    Config c;
    c.mem_throttle_threshold_mb_by_process = size.mb;
    c.skip_mem_throttle_if_available_mb = size.mb;
    // 65535 is copied unchanged; from_config applies no range to the percentage.
    c.mem_throttle_threshold_percentage = 65535;
    c.mem_throttle_by_process = false;
    c.mem_throttle_by_pod = true;
    c.mem_throttle_by_system = false;
    const MemoryThrottle t = MemoryThrottle::from_config(rx, c);
    EXPECT_EQ(t.mem_throttle_threshold_bytes_by_process, size.bytes) << size.mb;
    EXPECT_EQ(t.skip_mem_throttle_if_available_bytes, size.bytes) << size.mb;
    EXPECT_EQ(t.mem_throttle_threshold_percentage, 65535u);
    EXPECT_FALSE(t.mem_throttle_by_process);
    EXPECT_TRUE(t.mem_throttle_by_pod);
    EXPECT_FALSE(t.mem_throttle_by_system);
  }

  // A 4096 MB process limit holds: 5 GiB in use is over it and is refused with the limit in MB.
  Config c;
  c.mem_throttle_threshold_mb_by_process = 4096;
  // An allowance of 0 removes the headroom exemption, so the absolute test alone decides.
  c.skip_mem_throttle_if_available_mb = 0;
  // 5 GiB plus a 7 MiB need exceeds 4096 MB = 2^32 bytes. The refusal reports the limit as 4096
  // and usage as 5120 MB.
  rx->store(Sample{5 * GiB, 64 * GiB, 0, 0, 8 * GiB, 64 * GiB}.info());
  auto r = MemoryThrottle::from_config(rx, c).check("d", "s", "p", "c", "ch", MiB);
  ASSERT_FALSE(r);
  const auto* e = r.error().get_if<errors::MemoryThresholdExceeded>();
  ASSERT_NE(e, nullptr) << r.error().fmt_debug();
  EXPECT_EQ(e->mem_throttle_threshold_mb, 4096u);
  EXPECT_EQ(e->mem_used_mb, 5120u);
}

}  // namespace
}  // namespace nv
