#include "util/json/json_writer.h"

#include <charconv>
#include <optional>
#include <string>

#include "prod/ingest_error.h"
#include "util/text/utf8.h"

namespace nv::json {
namespace {

// A 64-bit integer in decimal (at most 20 digits and a sign).
template <typename Int>
void append_decimal(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

bool Writer::quoted(std::string_view s, std::string_view what) {
  // The text itself is never part of the message: it may be anything the caller holds.
  if (auto fault = utf8_error(s)) {
    status_ = std::unexpected(
        Error::custom("cannot write " + std::string(what) + " that is not valid UTF-8: " + *fault));
    return false;
  }
  out_.push_back('"');
  append_json_escaped(out_, s);
  out_.push_back('"');
  return true;
}

void Writer::key(std::string_view k) {
  if (!ok()) return;
  value_start();
  if (!quoted(k, "a key")) return;
  out_.push_back(':');
  need_comma_ = false;
}

void Writer::string(std::string_view s) {
  if (!ok()) return;
  value_start();
  if (!quoted(s, "a string")) return;
  need_comma_ = true;
}

void Writer::boolean(bool b) {
  if (!ok()) return;
  value_start();
  out_ += b ? "true" : "false";
  need_comma_ = true;
}

void Writer::null() {
  if (!ok()) return;
  value_start();
  out_ += "null";
  need_comma_ = true;
}

void Writer::u64(std::uint64_t v) {
  if (!ok()) return;
  value_start();
  append_decimal(out_, v);
  need_comma_ = true;
}

void Writer::i64(std::int64_t v) {
  if (!ok()) return;
  value_start();
  append_decimal(out_, v);
  need_comma_ = true;
}

void Writer::u128(unsigned __int128 v) {
  if (!ok()) return;
  value_start();
  // At most 39 digits; filled from the end.
  char buf[40];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  out_.append(p, buf + sizeof buf);
  need_comma_ = true;
}

}  // namespace nv::json
