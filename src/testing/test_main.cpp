// The main() of every test program: GoogleTest's, plus a watchdog for a test that hangs.
// ctest kills a program that outlives its time limit, and with it whatever a brief run had not
// printed yet, so a hang would leave neither the test's name nor its place. The watchdog names
// the test that has run too long, prints every thread's stack through gdb while the threads are
// still where they hang, and aborts the program. NV_TEST_HANG_SECONDS sets the limit (0: none).
//
// The watchdog is a process of its own, forked before any test runs, and reads the running test
// from a shared page: a thread would make every test's process multi-threaded, and a death test
// forked from one may not start threads under ThreadSanitizer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The page the test program writes and the watchdog reads.
struct RunningTest {
  std::atomic<std::int64_t> began_ns{0};  // 0: no test running
  char name[512] = {};                    // written before began_ns, read once a test hangs
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

class HangWatchdog : public testing::EmptyTestEventListener {
 public:
  explicit HangWatchdog(RunningTest* page) : page_(page) {}
  void OnTestStart(const testing::TestInfo& info) override {
    std::snprintf(page_->name, sizeof page_->name, "%s.%s", info.test_suite_name(), info.name());
    page_->began_ns.store(monotonic_ns(), std::memory_order_release);
  }
  void OnTestEnd(const testing::TestInfo&) override {
    page_->began_ns.store(0, std::memory_order_release);
  }

 private:
  RunningTest* page_;
};

// gdb attached to the test program, its output on our stderr; bounded by an alarm, since a
// debugger that cannot attach must not become a hang of its own.
void print_stacks(pid_t program) {
  const std::string pid = std::to_string(program);
  const pid_t gdb = ::fork();
  if (gdb == 0) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::alarm(120);
    ::execlp("gdb", "gdb", "-nx", "-batch", "-p", pid.c_str(), "-ex", "thread apply all bt",
             static_cast<char*>(nullptr));
    std::fprintf(stderr, "[ WATCHDOG ] gdb could not be run: no stacks\n");
    ::_exit(127);
  }
  if (gdb > 0) {
    int status = 0;
    ::waitpid(gdb, &status, 0);
  }
}

// The watchdog process: polls the page once a second of real time (it guards the tests; none
// waits for it) and ends with the test program, which it outlives only to abort it.
[[noreturn]] void watch(const RunningTest* page, pid_t program, std::int64_t limit_ns) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != program) ::_exit(0);
  for (;;) {
    ::sleep(1);
    if (::getppid() != program) ::_exit(0);
    const std::int64_t began = page->began_ns.load(std::memory_order_acquire);
    if (began != 0 && monotonic_ns() - began >= limit_ns) break;
  }
  std::fprintf(stderr, "\n[ WATCHDOG ] %.*s has run for %lld s; the stacks of every thread:\n",
               static_cast<int>(sizeof page->name), page->name,
               static_cast<long long>(limit_ns / 1'000'000'000));
  print_stacks(program);
  ::kill(program, SIGABRT);
  ::_exit(0);
}

// ctest gives each program 300 s; a single test that takes half of that has hung.
long long hang_limit_seconds() {
  const char* env = std::getenv("NV_TEST_HANG_SECONDS");
  return env != nullptr ? std::atoll(env) : 150;
}

void start_watchdog() {
  const long long limit = hang_limit_seconds();
  if (limit <= 0) return;
  void* mem = ::mmap(nullptr, sizeof(RunningTest), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  auto* page = new (mem) RunningTest;
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);  // lets the watchdog's gdb attach
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t program = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) watch(page, program, limit * 1'000'000'000);
  if (child < 0) return;
  testing::UnitTest::GetInstance()->listeners().Append(new HangWatchdog(page));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  start_watchdog();
  return RUN_ALL_TESTS();
}
