// Secrets in memory: tokens, keys, shared-access signatures. Their bytes are wiped (with a store
// the compiler may not drop) when the buffer that holds them is released, and from the vector
// registers of a thread that moved them, so that freed memory and core dumps do not keep them.
// Plain functions and value types; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace nv {

// Overwrites `n` bytes at `p` with zeros.
void secure_wipe(void* p, std::size_t n);
// Overwrites the whole buffer of `s` (its capacity, so the bytes of a longer earlier value too)
// and empties it.
void secure_wipe(std::string& s);

// Clears the calling thread's vector registers. The string and copy routines (memcpy, strlen,
// the AES instructions of TLS) move data through them, and a thread keeps the last bytes it
// moved there while it sleeps, where a core dump of the process shows them: a request head with
// its bearer token, a profile's text. Called where a thread ends a piece of work that may have
// touched secrets (a task's step, a round of libcurl). Any thread; a few dozen instructions.
void wipe_vector_registers();

// Calls wipe_vector_registers() when the scope it is declared in is left, however it is left.
class VectorRegistersWipedAtExit {
 public:
  VectorRegistersWipedAtExit() = default;
  VectorRegistersWipedAtExit(const VectorRegistersWipedAtExit&) = delete;
  VectorRegistersWipedAtExit& operator=(const VectorRegistersWipedAtExit&) = delete;
  ~VectorRegistersWipedAtExit() { wipe_vector_registers(); }
};

// A text that holds a secret. It is a std::string in every use, but its buffer is wiped when it
// is destroyed, assigned over or moved from; a copy is a new secret wiped in its turn. Text
// appended to it may move it to a larger buffer and leave the old one unwiped: build a secret
// elsewhere (wiping that buffer) and assign it whole.
class SecretString : public std::string {
 public:
  SecretString() = default;
  SecretString(std::string&& text) : std::string(std::move(text)) { secure_wipe(text); }
  SecretString(const std::string& text) : std::string(text) {}
  SecretString(std::string_view text) : std::string(text) {}
  SecretString(const char* text) : std::string(text) {}
  SecretString(const SecretString& other) : std::string(other) {}
  SecretString(SecretString&& other) noexcept : std::string(std::move(other)) {
    secure_wipe(other);
  }
  ~SecretString() { secure_wipe(*this); }

  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      secure_wipe(*this);
      std::string::operator=(other);
    }
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      secure_wipe(*this);
      std::string::operator=(std::move(other));
      secure_wipe(other);
    }
    return *this;
  }
  SecretString& operator=(std::string&& text) {
    secure_wipe(*this);
    std::string::operator=(std::move(text));
    secure_wipe(text);
    return *this;
  }
  SecretString& operator=(const std::string& text) {
    if (this != &text) {
      secure_wipe(*this);
      std::string::assign(text);
    }
    return *this;
  }
  SecretString& operator=(std::string_view text) {
    secure_wipe(*this);
    std::string::assign(text);
    return *this;
  }
  SecretString& operator=(const char* text) { return *this = std::string_view(text); }

  const std::string& str() const { return *this; }
};

}  // namespace nv
