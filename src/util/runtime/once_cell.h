// A write-once cell for process-wide state set up at bootstrap: filled at most once by an atomic
// set-if-empty, never reset, read without a lock afterwards. Any thread may call any member.
// The value lives as long as the cell (process-wide cells are never destroyed).
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace nv {

template <typename T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;
  ~OnceCell() { delete ptr_.load(std::memory_order_acquire); }

  // The value, or null while the cell is empty. Lock-free.
  const T* get() const noexcept { return ptr_.load(std::memory_order_acquire); }
  bool is_set() const noexcept { return get() != nullptr; }

  // Stores `value` if the cell is empty: true. When another call filled it first, `value` is
  // dropped and the stored one stays: false.
  bool set(T value) {
    if (get() != nullptr) return false;
    auto fresh = std::make_unique<T>(std::move(value));
    T* expected = nullptr;
    if (!ptr_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      return false;
    }
    fresh.release();
    return true;
  }

  // The value, building it with `make()` when the cell is empty. Concurrent first callers may
  // each build one; exactly one is kept and all callers get that one.
  template <typename F>
  const T& get_or_init(F&& make) {
    if (const T* v = get()) return *v;
    set(std::forward<F>(make)());
    return *get();
  }

 private:
  std::atomic<T*> ptr_{nullptr};
};

}  // namespace nv
