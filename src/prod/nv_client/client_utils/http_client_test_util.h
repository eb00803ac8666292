// Test helpers for the HTTP client's tests: a request body read chunk by chunk from memory.
// Used by one test thread at a time; owned by the request that carries it.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "prod/nv_client/client_utils/http_client.h"

namespace nv::testing {

class StringSource final : public HttpBodySource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  std::uint64_t size() const override { return data_.size(); }
  std::size_t read(char* dst, std::size_t n) override {
    n = std::min(n, data_.size() - pos_);
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  bool rewind() override {
    pos_ = 0;
    return true;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace nv::testing
