// An in-memory sink that keeps every log line written while it exists, for tests (and for any
// host-side reader of recent lines). Lines are stored in the full line layout of log.h, without
// the line break. Any thread may log into it and read it. Captures may nest; each sees the lines
// written during its own lifetime.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/log/log.h"

namespace nv {

class LogCapture {
 public:
  // Starts capturing records at `level` and more severe ones, independent of the stderr level.
  explicit LogCapture(LogLevel level = LogLevel::Trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines captured so far, in the order written.
  std::vector<std::string> lines() const;
  // Whether some captured line contains `text`.
  bool contains(std::string_view text) const;
  // The captured lines that contain `text`.
  std::vector<std::string> matching(std::string_view text) const;
  void clear();

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
  LogLevel level_;
};

}  // namespace nv
