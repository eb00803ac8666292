// The main() of every test program: GoogleTest's, plus a watchdog for a test that hangs.
// ctest kills a program that outlives its time limit, and with it whatever a brief run had not
// printed yet, so a hang would leave neither the test's name nor its place. The watchdog names
// the test that has run too long, prints every thread's stack through gdb while the threads are
// still where they hang, and aborts. NV_TEST_HANG_SECONDS sets the limit (0 turns it off).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The watch itself: made once and never destroyed, since its thread runs until the process ends
// (GoogleTest deletes its listeners at exit; the listener below only forwards to this).
class HangWatch {
 public:
  explicit HangWatch(std::chrono::seconds limit) : limit_(limit) {
    std::thread([this] { watch(); }).detach();
  }

  void started(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
    began_ = std::chrono::steady_clock::now();
    running_ = true;
  }
  void ended() {
    std::lock_guard lock(mutex_);
    running_ = false;
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait_for(lock, 1s);  // a watchdog of real time: it guards the tests, none waits for it
      if (running_ && std::chrono::steady_clock::now() - began_ >= limit_) break;
    }
    std::fprintf(stderr, "\n[ WATCHDOG ] %s has run for %lld s; the stacks of every thread:\n",
                 name_.c_str(), static_cast<long long>(limit_.count()));
    std::fflush(stdout);
    std::fflush(stderr);
    print_stacks();
    std::abort();
  }

  // gdb attached to this process, with its output on our stderr; bounded, since a debugger that
  // cannot attach must not become a hang of its own.
  static void print_stacks() {
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const std::string pid = std::to_string(::getpid());
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(STDERR_FILENO, STDOUT_FILENO);
      ::alarm(120);
      ::execlp("gdb", "gdb", "-nx", "-batch", "-p", pid.c_str(), "-ex", "thread apply all bt",
               static_cast<char*>(nullptr));
      std::fprintf(stderr, "[ WATCHDOG ] gdb could not be run: no stacks\n");
      ::_exit(127);
    }
    if (child > 0) {
      int status = 0;
      ::waitpid(child, &status, 0);
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string name_;
  std::chrono::steady_clock::time_point began_;
  bool running_ = false;
};

class HangWatchdog : public testing::EmptyTestEventListener {
 public:
  explicit HangWatchdog(HangWatch* watch) : watch_(watch) {}
  void OnTestStart(const testing::TestInfo& info) override {
    watch_->started(std::string(info.test_suite_name()) + "." + info.name());
  }
  void OnTestEnd(const testing::TestInfo&) override { watch_->ended(); }

 private:
  HangWatch* watch_;
};

std::chrono::seconds hang_limit() {
  // ctest gives each program 300 s; a single test that takes half of that has hung.
  const char* env = std::getenv("NV_TEST_HANG_SECONDS");
  return std::chrono::seconds(env != nullptr ? std::atoll(env) : 150);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  if (const auto limit = hang_limit(); limit > 0s) {
    static HangWatch* const watch = new HangWatch(limit);
    testing::UnitTest::GetInstance()->listeners().Append(new HangWatchdog(watch));
  }
  return RUN_ALL_TESTS();
}
