// Compact JSON writing (no white space between tokens) into a caller-owned string, with the
// standard escaping of strings. Used for the request bodies sent to the service.
// A Writer is a plain value used by one thread at a time; writing cannot fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

 private:
  void value_start() {
    if (need_comma_) out_.push_back(',');
  }
  void open(char c) {
    value_start();
    out_.push_back(c);
    need_comma_ = false;
  }
  void close(char c) {
    out_.push_back(c);
    need_comma_ = true;
  }

  std::string& out_;
  bool need_comma_ = false;
};

}  // namespace nv::json
