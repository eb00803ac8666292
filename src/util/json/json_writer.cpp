#include "util/json/json_writer.h"

#include <charconv>

#include "prod/ingest_error.h"

namespace nv::json {

void Writer::key(std::string_view k) {
  value_start();
  out_.push_back('"');
  append_json_escaped(out_, k);
  out_ += "\":";
  need_comma_ = false;
}

void Writer::string(std::string_view s) {
  value_start();
  out_.push_back('"');
  append_json_escaped(out_, s);
  out_.push_back('"');
  need_comma_ = true;
}

void Writer::boolean(bool b) {
  value_start();
  out_ += b ? "true" : "false";
  need_comma_ = true;
}

void Writer::null() {
  value_start();
  out_ += "null";
  need_comma_ = true;
}

void Writer::u64(std::uint64_t v) {
  value_start();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void Writer::i64(std::int64_t v) {
  value_start();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void Writer::u128(unsigned __int128 v) {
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
