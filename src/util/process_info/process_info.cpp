#include "util/process_info/process_info.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace nv {
namespace {

// A float as the debug text shows it: the shortest text that reads back to the same value,
// always with a fractional part ("0.0", "12.5"); "NaN", "inf" and "-inf" for the specials.
std::string float_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, ec == std::errc{} ? end : buf);
  if (s.find('.') == std::string::npos) s.append(".0");
  return s;
}

}  // namespace

std::string JemallocStats::fmt_debug() const {
  return fmt::format(
      "JemallocStats {{ allocated_bytes: {}, active_bytes: {}, metadata_bytes: {}, "
      "resident_bytes: {}, mapped_bytes: {}, retained_bytes: {} }}",
      allocated_bytes, active_bytes, metadata_bytes, resident_bytes, mapped_bytes, retained_bytes);
}

std::string ProcessInfo::fmt_debug() const {
  return fmt::format(
      "ProcessInfo {{ process_used_memory_bytes: {}, process_total_memory_bytes: {}, "
      "pod_used_memory_bytes: {}, pod_total_memory_bytes: {}, system_used_memory_bytes: {}, "
      "system_total_memory_bytes: {}, cpu_usage_percent: {}, num_workers: {}, num_tasks: {}, "
      "queue_depth: {}, jemalloc: {} }}",
      process_used_memory_bytes, process_total_memory_bytes, pod_used_memory_bytes,
      pod_total_memory_bytes, system_used_memory_bytes, system_total_memory_bytes,
      float_text(cpu_usage_percent), num_workers, num_tasks, queue_depth, jemalloc.fmt_debug());
}

}  // namespace nv
