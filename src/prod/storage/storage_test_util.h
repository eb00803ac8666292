// What the stage-client tests against real peers share: a child process started from a fixture
// and stopped by its pid, a wait for its loopback port, a temporary directory, an HTTP client
// that trusts the test CA and reaches fixed host names on loopback, payload streams of a text.
// Test programs only.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "util/stream/stream.h"

extern char** environ;

namespace nv::storage_testing {

using nv::testing::read_file;
using nv::testing::TempDir;
using nv::testing::write_file;

// Whether something accepts connections on 127.0.0.1:port.
inline bool port_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A child process, stopped (SIGTERM, then SIGKILL) and reaped by its pid when destroyed.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv, std::string log_path = "/dev/null") {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Waits (real time: a process starting up) until the child listens on `port`.
  bool wait_listening(int port, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (port_open(port)) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A loopback port that nothing listens on a moment ago.
inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

inline bool have_command(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The milliseconds that a libcurl time-out text within `text` reports ("... after 1001 ms",
// "... timed out after 1001 milliseconds"): the number after the first " after ", else -1.
inline long reported_wait_ms(std::string_view text) {
  const std::size_t at = text.find(" after ");
  if (at == std::string_view::npos) return -1;
  return std::strtol(std::string(text.substr(at + 7)).c_str(), nullptr, 10);
}

// A payload stream holding `s` as one chunk.
inline Stream stream_of(std::string_view s, std::uint64_t chunk_size = kDefaultGcsChunkSize) {
  ChunkList chunks;
  chunks.emplace_back(s.begin(), s.end());
  return Stream(make_chunks(std::move(chunks)), chunk_size);
}

// Every byte of a payload stream, in order.
inline std::string bytes_of(const Stream& s) {
  std::string out;
  for (const auto& c : *s.arrays()) out.append(c.begin(), c.end());
  return out;
}

}  // namespace nv::storage_testing
