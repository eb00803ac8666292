/*
 * Tests the system_info readers against file trees built by FixtureTree, whose root is passed as
 * the path prefix, plus one run against the real /proc. The tests cover the strict cgroup number
 * parse, the version-2-then-version-1 order and the Kubernetes check. They also cover meminfo
 * totals, stat parsing with odd command names, CPU percent between two refreshes and the errno
 * kept by process_error().
 */
#include "util/process_info/system_info.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <map>

#include "util/process_info/fixture_tree.h"

namespace nv {
namespace {

using testing::FixtureTree;

TEST(ParseCgroupMemoryPair, Table) {
  struct Case {
    std::string_view usage, limit;
    std::optional<CgroupMemory> expected;
  };
  // Covers surrounding white space, the optional '+', the limit on either side of 2^60, the
  // largest 64-bit usage and one past it, and strings that are not plain decimals.
  const Case kCases[] = {
      {" 524288\n", "1073741824\n", CgroupMemory{524288, 1073741824}},
      {"1048576", "max", std::nullopt},
      {"1048576\n", "max\n", std::nullopt},
      {"+42", "100", CgroupMemory{42, 100}},
      {"-1", "100", std::nullopt},
      {"", "100", std::nullopt},
      {"1", "", std::nullopt},
      {"+", "100", std::nullopt},
      {"1 2", "100", std::nullopt},
      {"0x10", "100", std::nullopt},
      {"1", "1152921504606846976", CgroupMemory{1, 1152921504606846976}},  // exactly 2^60
      {"1", "1152921504606846977", std::nullopt},
      {"1", "9223372036854771712", std::nullopt},  // unlimited version-1 group
      {"18446744073709551615", "4096", CgroupMemory{18446744073709551615u, 4096}},
      {"18446744073709551616", "4096", std::nullopt},
      {"\t\u00A0"
       "7\u3000",
       "\u2003"
       "8\r\n",
       CgroupMemory{7, 8}},       // Unicode white space
      {"７", "8", std::nullopt},  // full-width digit
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(parse_cgroup_memory_pair(c.usage, c.limit), c.expected)
        << '"' << c.usage << "\" / \"" << c.limit << '"';
  }
}

TEST(ReadCgroupMemory, VersionTwoThenVersionOne) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::optional<CgroupMemory> expected;
  };
  const std::string v2u = "/sys/fs/cgroup/memory.current", v2l = "/sys/fs/cgroup/memory.max";
  const std::string v1u = "/sys/fs/cgroup/memory/memory.usage_in_bytes";
  const std::string v1l = "/sys/fs/cgroup/memory/memory.limit_in_bytes";
  // A version-2 pair counts only when both files exist and parse; otherwise the version-1 pair
  // decides. The "v2 preferred" case shows that version 2 wins when both are valid.
  const Case kCases[] = {
      {"none", {}, std::nullopt},
      {"v2", {{v2u, "100\n"}, {v2l, "200\n"}}, CgroupMemory{100, 200}},
      {"v2 unlimited, no v1", {{v2u, "1048576\n"}, {v2l, "max\n"}}, std::nullopt},
      {"v2 unlimited, v1 limited",
       {{v2u, "1\n"}, {v2l, "max\n"}, {v1u, "300\n"}, {v1l, "400\n"}},
       CgroupMemory{300, 400}},
      {"v2 limit missing", {{v2u, "1\n"}, {v1u, "5\n"}, {v1l, "6\n"}}, CgroupMemory{5, 6}},
      {"v1 unlimited", {{v1u, "5\n"}, {v1l, "9223372036854771712\n"}}, std::nullopt},
      {"v1 limit missing", {{v1u, "5\n"}}, std::nullopt},
      {"v2 preferred",
       {{v2u, "1\n"}, {v2l, "2\n"}, {v1u, "5\n"}, {v1l, "6\n"}},
       CgroupMemory{1, 2}},
      {"not text", {{v2u, "\xFF\n"}, {v2l, "2\n"}}, std::nullopt},
  };
  for (const auto& c : kCases) {
    // Each case gets a fresh tree, so files from one case never carry into the next.
    FixtureTree tree;
    for (const auto& [path, content] : c.files) tree.write(path, content);
    EXPECT_EQ(read_cgroup_memory(tree.root()), c.expected) << c.name;
  }
}

TEST(DetectKubernetes, SwitchEnvironmentAndServiceAccountDirectory) {
  // One getter reports every variable unset; the other sets only KUBERNETES_SERVICE_HOST, to an
  // empty string, which still counts.
  const EnvGetter unset = [](std::string_view) { return std::optional<std::string>(); };
  const EnvGetter empty_host = [](std::string_view name) {
    return name == "KUBERNETES_SERVICE_HOST" ? std::optional<std::string>("")
                                             : std::optional<std::string>();
  };
  FixtureTree bare;
  FixtureTree pod;
  pod.mkdir("/var/run/secrets/kubernetes.io");
  FixtureTree pod_file;
  // A plain file at the service-account path shows that any entry there is enough.
  pod_file.write("/var/run/secrets/kubernetes.io", "");

  EXPECT_FALSE(detect_kubernetes(false, empty_host, pod.root()));
  EXPECT_TRUE(detect_kubernetes(true, empty_host, bare.root()));
  EXPECT_TRUE(detect_kubernetes(true, unset, pod.root()));
  EXPECT_TRUE(detect_kubernetes(true, unset, pod_file.root()));
  EXPECT_FALSE(detect_kubernetes(true, unset, bare.root()));
}

TEST(SystemInfo, MachineMemoryFromMeminfo) {
  FixtureTree tree;
  // The sizes are in kB, so 16*1024*1024 kB becomes 16<<30 bytes.
  tree.write("/proc/meminfo", FixtureTree::meminfo(16 * 1024 * 1024, 4 * 1024 * 1024));
  SystemInfo sys(tree.root());
  sys.refresh_memory();
  EXPECT_EQ(sys.total_memory(), 16ull << 30);
  EXPECT_EQ(sys.used_memory(), 12ull << 30);

  // Without MemAvailable: free + buffers + cached.
  tree.write("/proc/meminfo",
             "MemTotal: 10000 kB\nMemFree: 1000 kB\nBuffers: 100 kB\nCached: 2000 kB\n");
  sys.refresh_memory();
  EXPECT_EQ(sys.total_memory(), 10000ull * 1024);
  // 10000 kB less 1000 + 100 + 2000 kB is 6900 kB used.
  EXPECT_EQ(sys.used_memory(), 6900ull * 1024);
}

TEST(SystemInfo, ProcessFiguresAndCpuUsageBetweenRefreshes) {
  FixtureTree tree;
  const long page = ::sysconf(_SC_PAGESIZE);
  const long tck = ::sysconf(_SC_CLK_TCK);
  // A command name with blanks and parentheses must not shift the fields.
  tree.write("/proc/77/stat", FixtureTree::stat_line(77, "a (b) c", 10, 5, 1 << 30, 1000));
  SystemInfo sys(tree.root());
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  sys.refresh_process(77, t0);
  const ProcessEntry* e = sys.process(77);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->virtual_bytes, 1u << 30);
  EXPECT_EQ(e->resident_bytes, 1000u * page);
  // The first refresh has no baseline, so the percentage is 0.
  EXPECT_EQ(e->cpu_usage_percent, 0.0f);
  EXPECT_EQ(sys.process(78), nullptr);

  // Half a core: tck/2 ticks of CPU time over one second.
  tree.write("/proc/77/stat",
             FixtureTree::stat_line(77, "a (b) c", 10 + tck / 4, 5 + tck / 4, 1 << 30, 2000));
  // Each of utime and stime grows by tck/4, so tck/2 ticks pass in one second, which is 50 percent
  // of one core.
  sys.refresh_process(77, t0 + std::chrono::seconds(1));
  e = sys.process(77);
  ASSERT_NE(e, nullptr);
  EXPECT_NEAR(e->cpu_usage_percent, 50.0f, 0.01f);
  EXPECT_EQ(e->resident_bytes, 2000u * page);

  // Once the stat file is gone the read fails and no entry remains.
  tree.remove("/proc/77/stat");
  sys.refresh_process(77, t0 + std::chrono::seconds(2));
  EXPECT_EQ(sys.process(77), nullptr);
}

TEST(SystemInfo, CommandNameThatIsNotUtf8) {
  // The kernel cuts the name at 15 bytes, possibly inside a character, and a process may rename
  // itself to any bytes: the process must still be found.
  const long page = ::sysconf(_SC_PAGESIZE);
  // None of these names is valid UTF-8; the third also holds parentheses and a blank, so the last
  // ')' must still be found.
  const std::string_view kNames[] = {"abcdefghijklmn\xC3", "\xFF", "\xC3(\xFF) \xFE"};
  for (const std::string_view name : kNames) {
    FixtureTree tree;
    tree.write("/proc/77/stat", FixtureTree::stat_line(77, name, 10, 5, 1 << 30, 1000));
    SystemInfo sys(tree.root());
    // Only memory is checked: with a single refresh the CPU figure is 0.
    sys.refresh_process(77, std::chrono::steady_clock::now());
    const ProcessEntry* e = sys.process(77);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->virtual_bytes, 1u << 30);
    EXPECT_EQ(e->resident_bytes, 1000u * page);
  }
}

TEST(SystemInfo, ReadsTheRealOwnProcess) {
  SystemInfo sys;
  sys.refresh_memory();
  sys.refresh_process(static_cast<int>(::getpid()), std::chrono::steady_clock::now());
  const ProcessEntry* e = sys.process(static_cast<int>(::getpid()));
  ASSERT_NE(e, nullptr);
  EXPECT_GT(e->resident_bytes, 0u);
  // The virtual size covers the resident pages, so it is expected to be at least as large.
  EXPECT_GE(e->virtual_bytes, e->resident_bytes);
  EXPECT_GT(sys.total_memory(), 0u);
  EXPECT_LE(sys.used_memory(), sys.total_memory());
}

// Why a process read found nothing: a missing process, a stat file that cannot be read, and a
// process out of descriptors (in a child with a lowered descriptor limit, all of them taken).
TEST(SystemInfo, ProcessErrorNamesWhyTheReadFailed) {
  FixtureTree tree;
  tree.write("/proc/7/stat", FixtureTree::stat_line(7, "java", 1, 0, 4096, 1));
  // A directory where the stat file should be, so the read fails with EISDIR instead of ENOENT.
  tree.mkdir("/proc/8/stat");
  SystemInfo sys(tree.root());
  const auto now = std::chrono::steady_clock::now();
  sys.refresh_process(7, now);
  EXPECT_NE(sys.process(7), nullptr);
  EXPECT_EQ(sys.process_error(), 0);
  sys.refresh_process(9, now);
  EXPECT_EQ(sys.process(9), nullptr);
  EXPECT_EQ(sys.process_error(), ENOENT);
  sys.refresh_process(8, now);
  EXPECT_EQ(sys.process(8), nullptr);
  EXPECT_EQ(sys.process_error(), EISDIR);

  // The child gets its own copy of `sys` and of the fixture tree's root; only the child lowers its
  // descriptor limit.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Every descriptor below the lowered limit taken: the next open fails with EMFILE.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Only the soft limit drops, to 64. A failure to set it exits with 2, which the parent reports
    // as a failure.
    limit.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    // Opens /dev/null until open fails, so no descriptor is left for the stat file.
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    // The _exit below skips destructors and test teardown in the child; its exit code tells the
    // parent whether EMFILE was seen.
    sys.refresh_process(7, now);
    ::_exit(sys.process(7) == nullptr && sys.process_error() == EMFILE ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace nv
