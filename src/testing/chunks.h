// Payload chunks for tests: chunk lists with a recognisable byte pattern and their
// concatenation. Test programs only; pure, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "util/stream/stream.h"

namespace nv::testing {

// Chunks of the given sizes; byte i of the whole payload is (i * 7 + 1) mod 251, so that a
// reordering or a skipped byte shows.
inline SharedChunks chunks_of(std::initializer_list<std::size_t> sizes) {
  ChunkList list;
  std::uint32_t b = 0;
  for (std::size_t n : sizes) {
    Chunk c(n);
    for (auto& v : c) v = static_cast<std::uint8_t>((b++ * 7 + 1) % 251);
    list.push_back(std::move(c));
  }
  return make_chunks(std::move(list));
}

// The bytes of the chunks from `from_chunk` on, in order.
inline std::vector<std::uint8_t> concat(const SharedChunks& chunks, std::size_t from_chunk = 0) {
  std::vector<std::uint8_t> all;
  for (std::size_t i = from_chunk; i < chunks->size(); ++i) {
    all.insert(all.end(), (*chunks)[i].begin(), (*chunks)[i].end());
  }
  return all;
}

}  // namespace nv::testing
