/*
 * Each LogCapture owns a Sink that joins the shared dist_sink when it is constructed and leaves it
 * when it is destroyed, registering its level with the log state so the gate opens for it. Readers
 * get a copy of the stored lines taken under the sink's own mutex, so they can search it while
 * other threads keep logging.
 */
#include "util/log/log_capture.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>

#include "util/log/log_state.h"

namespace nv {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  // The record's text is the finished line (log_write formats it), so no pattern is applied.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // base_sink holds mutex_ around this call, so appending here does not race with lines() or
    // clear().
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

LogCapture::LogCapture(LogLevel level) : sink_(std::make_shared<Sink>()), level_(level) {
  detail::log_state().add_sink(sink_, level);
}

LogCapture::~LogCapture() {
  detail::log_state().remove_sink(sink_, level_);
}

std::vector<std::string> LogCapture::lines() const {
  return sink_->lines();
}

bool LogCapture::contains(std::string_view text) const {
  return std::ranges::any_of(sink_->lines(), [text](const std::string& line) {
    return line.find(text) != std::string::npos;
  });
}

std::vector<std::string> LogCapture::matching(std::string_view text) const {
  std::vector<std::string> out;
  // lines() returns a copy, so moving matching lines out of it leaves the sink's stored lines
  // untouched.
  for (auto& line : sink_->lines()) {
    if (line.find(text) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

void LogCapture::clear() {
  sink_->clear();
}

}  // namespace nv
