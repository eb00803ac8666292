/*
 * Reads memory and CPU figures from the Linux /proc files and the control-group memory files, with
 * every path joined under a root prefix. Free helpers parse single files: strict unsigned decimals
 * for the cgroup pair and kB fields for meminfo. SystemInfo keeps state between calls.
 * refresh_memory() updates the machine totals, and refresh_process() parses a stat file and keeps
 * its tick count and time as the baseline for the next CPU percentage.
 */
#include "util/process_info/system_info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "util/text/ascii.h"
#include "util/text/file_read.h"
#include "util/text/utf8.h"

namespace nv {
namespace {

// This is plain concatenation, so `path` must begin with '/' to land under `root`; an empty root
// yields `path` itself.
std::string join_path(std::string_view root, std::string_view path) {
  std::string p;
  p.reserve(root.size() + path.size());
  p.append(root).append(path);
  return p;
}

// Accepts only ASCII digits after one optional '+', so "+", "-1", "0x10" and full-width digits
// give none; from_chars rejects values above 2^64-1 as out of range.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (const char c : s) {
    if (!is_ascii_digit(c)) return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Both files must read as UTF-8 text and parse. If either file is missing the result is none,
// which lets read_cgroup_memory try the next version.
std::optional<CgroupMemory> read_pair(std::string_view root, std::string_view usage_path,
                                      std::string_view limit_path) {
  std::string usage, limit;
  if (!read_text_file(root, usage_path, usage)) return std::nullopt;
  if (!read_text_file(root, limit_path, limit)) return std::nullopt;
  return parse_cgroup_memory_pair(usage, limit);
}

// The value in kB of one "/proc/meminfo" line ("MemTotal:  16384 kB"), in bytes.
std::optional<std::uint64_t> meminfo_field(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t eol = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    // The key must be followed directly by ':', so "MemTotal" does not match a line such as
    // "MemTotalX: 1 kB".
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') {
      continue;
    }
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::uint64_t kb = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), kb);
    if (ec != std::errc{}) return std::nullopt;
    return kb * 1024;
  }
  return std::nullopt;
}

}  // namespace

bool read_raw_file(std::string_view root, std::string_view path, std::string& out) {
  return read_file_into(join_path(root, path), out) == 0;
}

bool read_text_file(std::string_view root, std::string_view path, std::string& out) {
  return read_raw_file(root, path, out) && is_valid_utf8(out);
}

std::optional<CgroupMemory> parse_cgroup_memory_pair(std::string_view usage,
                                                     std::string_view limit) {
  const auto used = parse_unsigned(trim_unicode(usage));
  const auto lim = parse_unsigned(trim_unicode(limit));
  // The limit may equal 2^60 exactly; the usage has no bound other than fitting in 64 bits.
  if (!used || !lim || *lim > kMaxCgroupLimit) return std::nullopt;
  return CgroupMemory{*used, *lim};
}

std::optional<CgroupMemory> read_cgroup_memory(std::string_view root) {
  // A version-2 limit of "max" fails the parse, so an unlimited version-2 group still falls back
  // to the version-1 files.
  if (auto v2 = read_pair(root, "/sys/fs/cgroup/memory.current", "/sys/fs/cgroup/memory.max")) {
    return v2;
  }
  return read_pair(root, "/sys/fs/cgroup/memory/memory.usage_in_bytes",
                   "/sys/fs/cgroup/memory/memory.limit_in_bytes");
}

bool detect_kubernetes(bool check_kubectl_memory, const EnvGetter& env, std::string_view root) {
  if (!check_kubectl_memory) return false;
  if (env("KUBERNETES_SERVICE_HOST").has_value()) return true;
  struct stat st;
  // stat succeeds for any entry at that path, so a plain file there counts as well as a directory.
  return ::stat(join_path(root, "/var/run/secrets/kubernetes.io").c_str(), &st) == 0;
}

SystemInfo::SystemInfo(std::string root) : root_(std::move(root)) {}

void SystemInfo::refresh_memory() {
  if (!read_raw_file(root_, "/proc/meminfo", buf_)) return;
  const auto total = meminfo_field(buf_, "MemTotal");
  if (!total) return;
  auto available = meminfo_field(buf_, "MemAvailable");
  if (!available) {
    // Kernels before 3.14 have no MemAvailable: estimate it from the free and cache figures.
    available = meminfo_field(buf_, "MemFree").value_or(0) +
                meminfo_field(buf_, "Buffers").value_or(0) +
                meminfo_field(buf_, "Cached").value_or(0);
  }
  total_memory_ = *total;
  // Clamped at 0 when available exceeds total. Example without MemAvailable: 10000 kB total minus
  // 1000+100+2000 kB gives 6900 kB used.
  used_memory_ = *total > *available ? *total - *available : 0;
}

void SystemInfo::refresh_process(int pid, std::chrono::steady_clock::time_point now) {
  if (pid != pid_) {
    pid_ = pid;
    // A new pid drops the baseline, so its first refresh reports 0 percent.
    has_last_ = false;
  }
  // Cleared first so that every early return below leaves process() returning null.
  entry_.reset();
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  // Read as bytes: the command name is whatever the process set (cut at 15 bytes, possibly in
  // the middle of a character), so the file need not be valid UTF-8.
  process_error_ = read_file_into(join_path(root_, path), buf_);
  if (process_error_ != 0) return;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so the fields start
  // after the last ')'.
  const std::size_t close = buf_.rfind(')');
  // A missing ')' counts as unparsable: there is no entry, and process_error_ stays 0.
  if (close == std::string::npos) return;
  std::string_view rest = std::string_view(buf_).substr(close + 1);
  // Fields counted from "state" (field 3 of the file): utime 14, stime 15, vsize 23, rss 24.
  std::uint64_t fields[22] = {};
  int index = 0;
  while (!rest.empty() && index < 22) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view tok = rest.substr(0, end);
    // Token 0 is the one-letter state and is left unparsed; a token that fails to parse leaves its
    // slot at 0.
    if (index > 0) std::from_chars(tok.data(), tok.data() + tok.size(), fields[index]);
    rest.remove_prefix(end);
    ++index;
  }
  if (index < 22) return;
  static const long page_size = ::sysconf(_SC_PAGESIZE);
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const std::uint64_t ticks = fields[11] + fields[12];
  ProcessEntry e;
  e.virtual_bytes = fields[20];
  e.resident_bytes = fields[21] * static_cast<std::uint64_t>(page_size);
  // Needs a baseline, a later time (so the division is not by zero) and a tick count that has not
  // gone down. Example: 50 ticks at 100 per second over 1 s gives 50 percent.
  if (has_last_ && now > last_refresh_ && ticks >= last_cpu_ticks_ && ticks_per_second > 0) {
    const double cpu_seconds =
        static_cast<double>(ticks - last_cpu_ticks_) / static_cast<double>(ticks_per_second);
    const double wall_seconds = std::chrono::duration<double>(now - last_refresh_).count();
    e.cpu_usage_percent = static_cast<float>(cpu_seconds / wall_seconds * 100.0);
  }
  last_cpu_ticks_ = ticks;
  last_refresh_ = now;
  has_last_ = true;
  entry_ = e;
}

const ProcessEntry* SystemInfo::process(int pid) const {
  // Null for a pid other than the last refreshed one, or when that refresh found no entry.
  return pid == pid_ && entry_ ? &*entry_ : nullptr;
}

}  // namespace nv
