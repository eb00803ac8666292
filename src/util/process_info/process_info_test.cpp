/*
 * Checks the text that ProcessInfo::fmt_debug produces: every field in a fixed order, the nested
 * jemalloc figures, and a CPU percentage that is always printed with a fractional part.
 */
#include "util/process_info/process_info.h"

#include <gtest/gtest.h>

namespace nv {
namespace {

TEST(ProcessInfo, DebugForm) {
  ProcessInfo p;
  p.process_used_memory_bytes = 1;
  p.process_total_memory_bytes = 2;
  p.pod_used_memory_bytes = 3;
  p.pod_total_memory_bytes = 4;
  p.system_used_memory_bytes = 5;
  p.system_total_memory_bytes = 6;
  p.num_workers = 7;
  p.num_tasks = 8;
  p.queue_depth = 9;
  // cpu_usage_percent and the jemalloc figures are never set here, so their default zeros appear,
  // and the CPU value is shown as 0.0.
  EXPECT_EQ(p.fmt_debug(),
            "ProcessInfo { process_used_memory_bytes: 1, process_total_memory_bytes: 2, "
            "pod_used_memory_bytes: 3, pod_total_memory_bytes: 4, system_used_memory_bytes: 5, "
            "system_total_memory_bytes: 6, cpu_usage_percent: 0.0, num_workers: 7, num_tasks: 8, "
            "queue_depth: 9, jemalloc: JemallocStats { allocated_bytes: 0, active_bytes: 0, "
            "metadata_bytes: 0, resident_bytes: 0, mapped_bytes: 0, retained_bytes: 0 } }");
}

TEST(ProcessInfo, CpuPercentAlwaysShowsAFraction) {
  struct Case {
    float value;
    std::string_view text;
  };
  const Case kCases[] = {{0.0f, "cpu_usage_percent: 0.0,"},
                         {12.5f, "cpu_usage_percent: 12.5,"},
                         {100.0f, "cpu_usage_percent: 100.0,"},
                         {0.1f, "cpu_usage_percent: 0.1,"},
                         {333.33334f, "cpu_usage_percent: 333.33334,"}};
  for (const auto& c : kCases) {
    ProcessInfo p;
    p.cpu_usage_percent = c.value;
    // Each expected text ends with the comma after the value, so a longer number such as 12.50
    // would not match 12.5.
    EXPECT_NE(p.fmt_debug().find(c.text), std::string::npos) << p.fmt_debug();
  }
}

}  // namespace
}  // namespace nv
