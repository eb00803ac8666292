// A temporary directory tree standing in for /proc, /sys and /var in the sampler's tests.
// Test-only; one thread. Removed with everything in it when destroyed.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace nv::testing {

class FixtureTree {
 public:
  FixtureTree() {
    std::string templ = (std::filesystem::temp_directory_path() / "nv_procfs_XXXXXX").string();
    root_ = ::mkdtemp(templ.data());
  }
  ~FixtureTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  const std::string& root() const { return root_; }

  // Writes `content` to the absolute `path` under the root, creating directories.
  void write(std::string_view path, std::string_view content) const {
    const std::filesystem::path p = root_ + std::string(path);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  void mkdir(std::string_view path) const {
    std::filesystem::create_directories(root_ + std::string(path));
  }
  void remove(std::string_view path) const {
    std::error_code ec;
    std::filesystem::remove(root_ + std::string(path), ec);
  }

  // A /proc/<pid>/stat line with the given CPU ticks, virtual size (bytes) and resident pages.
  static std::string stat_line(int pid, std::string_view comm, std::uint64_t utime,
                               std::uint64_t stime, std::uint64_t vsize, std::uint64_t rss_pages) {
    return std::to_string(pid) + " (" + std::string(comm) + ") S 1 1 1 0 -1 4194560 100 0 0 0 " +
           std::to_string(utime) + " " + std::to_string(stime) + " 0 0 20 0 4 0 12345 " +
           std::to_string(vsize) + " " + std::to_string(rss_pages) +
           " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  }
  static std::string meminfo(std::uint64_t total_kb, std::uint64_t available_kb) {
    return "MemTotal:       " + std::to_string(total_kb) +
           " kB\nMemFree:         1000 kB\nMemAvailable:   " + std::to_string(available_kb) +
           " kB\nBuffers:          100 kB\nCached:          2000 kB\n";
  }

 private:
  std::string root_;
};

}  // namespace nv::testing
