// Compact JSON writing (no white space between tokens) into a caller-owned string, with the
// standard escaping of strings. Used for the request bodies sent to the service. A Writer is
// used by one thread at a time; it lives on the caller's stack while a body is written.
//
// Keys and strings must be well-formed UTF-8. One that is not is refused, never altered: a
// request body carries exactly the texts the caller gave (an offset token the service commits
// must be the application's own), so a text that JSON cannot carry fails the write instead. The
// first refusal stops the writer: every later call writes nothing, and status() reports it; the
// output then ends with what was written before.
// A Writer is a plain value used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json/strict_json.h"

namespace nv::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The key of the next member, followed by ':'.
  void key(std::string_view k);

  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void u128(unsigned __int128 v);

  // key + value in one call.
  void member(std::string_view k, std::string_view v) { key(k), string(v); }
  void member(std::string_view k, const char* v) { key(k), string(v); }
  void member(std::string_view k, bool v) { key(k), boolean(v); }
  void member(std::string_view k, std::uint64_t v) { key(k), u64(v); }
  // key + value, or key + null when there is no value.
  void member_or_null(std::string_view k, const std::optional<std::string>& v) {
    key(k), v ? string(*v) : null();
  }
  void member_or_null(std::string_view k, const std::optional<std::int64_t>& v) {
    key(k), v ? i64(*v) : null();
  }

  // Success, or the first refusal.
  const Expected<void>& status() const { return status_; }
  bool ok() const { return status_.has_value(); }

 private:
  // Appends `s` as a JSON string; false (and the refusal recorded) when it is not UTF-8.
  bool quoted(std::string_view s, std::string_view what);
  void value_start() {
    if (need_comma_) out_.push_back(',');
  }
  void open(char c) {
    if (!ok()) return;
    value_start();
    out_.push_back(c);
    need_comma_ = false;
  }
  void close(char c) {
    if (!ok()) return;
    out_.push_back(c);
    need_comma_ = true;
  }

  std::string& out_;
  bool need_comma_ = false;
  Expected<void> status_;
};

}  // namespace nv::json
