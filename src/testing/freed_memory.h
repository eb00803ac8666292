// Watches the memory the process frees for secrets: while a FreedMemoryWatch lives, every block
// freed on the test's own thread or on a worker of the runtime (threads named "nv") is searched
// for the texts given to watch(). Loopback servers running on threads of their own are not
// searched: they hold the secrets they were sent. Works in sanitizer builds, whose allocator
// calls a free hook before the block is released; elsewhere available() is false.
// One FreedMemoryWatch at a time, made and destroyed on the test's thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nv::testing {

class FreedMemoryWatch {
 public:
  // Whether the build can watch freed memory (a sanitizer build).
  static bool available();

  FreedMemoryWatch();
  ~FreedMemoryWatch();
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // Adds a text to search for (at most 8 texts of at most 512 bytes). The text is copied into
  // fixed storage, never into freed memory.
  void watch(std::string_view secret);
  // Stops searching; found() keeps what was found until then.
  void stop();
  // The blocks freed with a watched text in them so far, as "text #i in a block of n bytes"
  // lines (empty when none).
  std::string found() const;
  std::size_t found_count() const;
};

}  // namespace nv::testing
