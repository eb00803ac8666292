#include "util/text/file_read.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testing/freed_memory.h"
#include "util/text/secret.h"

namespace nv {
namespace {

class FileReadTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_ = [] {
    auto d = std::filesystem::temp_directory_path() /
             ("nv_file_read_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(d);
    return d;
  }();
};

TEST_F(FileReadTest, ReadsUpToTheLimitAndRefusesAnythingLarger) {
  struct Case {
    std::size_t size;
    int error;
  };
  const Case kCases[] = {{0, 0}, {1, 0}, {kMaxSmallFileBytes, 0}, {kMaxSmallFileBytes + 1, EFBIG}};
  for (const auto& c : kCases) {
    const std::string path = write("f" + std::to_string(c.size), std::string(c.size, 'k'));
    std::string out = "stale";
    EXPECT_EQ(read_file_into(path, out), c.error) << c.size;
    EXPECT_EQ(out.size(), c.error == 0 ? c.size : 0) << c.size;
  }
}

TEST_F(FileReadTest, ADeviceThatNeverEndsIsRefused) {
  // /dev/zero used to grow the string until the process was killed.
  std::string out;
  EXPECT_EQ(read_file_into("/dev/zero", out), EFBIG);
  EXPECT_TRUE(out.empty());
  auto text = read_text_file("/dev/zero");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "File too large (os error 27)");
}

// Feeds a FIFO from a thread of its own: opens it for writing once a reader has, writes `content`,
// then one more byte every 20 ms while `trickle` is set, and closes it.
class FifoWriter {
 public:
  FifoWriter(std::string path, std::string content, bool trickle)
      : thread_([this, path = std::move(path), content = std::move(content), trickle] {
          int fd = -1;
          while (fd < 0 && !stop_) {
            fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          if (fd < 0) return;
          bool ok = ::write(fd, content.data(), content.size()) >= 0;
          while (ok && trickle && !stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ok = ::write(fd, "k", 1) == 1;
          }
          ::close(fd);
        }) {}
  ~FifoWriter() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A FIFO's reader waits for its writer's bytes and end, but never past the deadline: a writer
// that never comes, or feeds it a byte at a time, held the caller for good.
TEST_F(FileReadTest, AFifoIsReadWithinTheDeadline) {
  // The writer closes the pipe when it is gone; a write after the reader left must not kill the
  // test.
  ::signal(SIGPIPE, SIG_IGN);
  const auto path = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  constexpr auto kDeadline = std::chrono::milliseconds(300);
  std::string out;
  {
    FifoWriter writer(path, "key text", /*trickle=*/false);
    EXPECT_EQ(read_file_into(path, out, kMaxSmallFileBytes, kDeadline), 0);
    EXPECT_EQ(out, "key text");
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_file_into(path, out, kMaxSmallFileBytes, kDeadline), ETIMEDOUT);  // no writer
  {
    FifoWriter writer(path, "key", /*trickle=*/true);
    EXPECT_EQ(read_file_into(path, out, kMaxSmallFileBytes, kDeadline), ETIMEDOUT);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10 * kDeadline);
}

TEST_F(FileReadTest, TextFileErrorsNameTheFailureNotTheContent) {
  EXPECT_EQ(read_text_file(write("key.p8", "-----BEGIN KEY-----\n")).value(),
            "-----BEGIN KEY-----\n");
  EXPECT_EQ(read_text_file((dir_ / "missing").string()).error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(read_text_file(write("bin", "secret\xFF")).error(),
            "stream did not contain valid UTF-8");
}

// Key, token and profile files hold secrets: neither a buffer the read outgrew nor the text
// itself, once released, leaves a copy of the file in freed memory. That the read keeps no copy
// on its stack is checked end to end (tests/e2e/test_secrets.py).
TEST_F(FileReadTest, FreedMemoryKeepsNoCopyOfTheText) {
  if (!testing::FreedMemoryWatch::available()) GTEST_SKIP() << "needs a sanitizer build";
  // Built at run time, so that no copy of the secret sits in the program's constants.
  std::string secret = "pat-";
  for (int i = 0; i < 32; ++i) secret += static_cast<char>('a' + (i * 7) % 26);
  const std::string profile = "{\"personal_access_token\" : \"" + secret + "\"}\n";
  const struct {
    std::string what;
    std::string content;
    bool fifo;  // read in pieces of unknown total size, the buffer growing as they come
    bool read;
  } kCases[] = {
      {"a profile", profile, false, true},
      {"a profile from a FIFO", profile + std::string(100000, ' '), true, true},
      {"a file over the limit", profile + std::string(kMaxSmallFileBytes, ' '), false, false},
      {"a file that is not UTF-8", profile + "\xff", false, false},
  };
  for (const auto& c : kCases) {
    const std::string path = (dir_ / "profile").string();
    std::filesystem::remove(path);
    std::string fed;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      fed = c.content;
    } else {
      write("profile", c.content);
    }
    testing::FreedMemoryWatch watch;
    watch.watch(secret);
    {
      std::optional<FifoWriter> writer;
      if (c.fifo) writer.emplace(path, std::move(fed), /*trickle=*/false);
      auto text = read_text_file(path);
      EXPECT_EQ(text.has_value(), c.read) << c.what;
    }
    watch.stop();
    EXPECT_EQ(watch.found_count(), 0u) << c.what << ":\n" << watch.found();
  }
  secure_wipe(secret);
}

}  // namespace
}  // namespace nv
