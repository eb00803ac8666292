#include "util/text/file_read.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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

TEST_F(FileReadTest, TextFileErrorsNameTheFailureNotTheContent) {
  EXPECT_EQ(read_text_file(write("key.p8", "-----BEGIN KEY-----\n")).value(),
            "-----BEGIN KEY-----\n");
  EXPECT_EQ(read_text_file((dir_ / "missing").string()).error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(read_text_file(write("bin", "secret\xFF")).error(),
            "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace nv
