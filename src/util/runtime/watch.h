// A latest-value channel: one writer replaces the value, any number of readers copy the current
// value without waiting or await the next change. Writer and readers may live on any thread.
// A reader remembers the version it last saw, so a change made between two changed() calls is
// never missed (intermediate values may be skipped: only the latest is kept).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "util/runtime/bounded_channel.h"  // RecvError
#include "util/runtime/detail/wait_list.h"
#include "util/runtime/select.h"
#include "util/sync/mutex.h"
#include "util/time/clock.h"

namespace nv {

namespace detail {
template <typename T>
struct WatchShared;
}

template <typename T>
class WatchReceiver;

// The one writer. Move-only; dropping it tells the readers that no change can come any more.
template <typename T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept;
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender();

  // Replaces the value and wakes every reader waiting in changed().
  void send(T value) const;
  // Changes the value in place (f(T&) under the write lock, so keep it short) and wakes readers.
  template <typename F>
  void send_modify(F&& f) const;
  // A copy of the current value.
  T get() const;
  // A new reader that has seen the current value.
  WatchReceiver<T> subscribe() const;
  // Readers alive now.
  std::size_t receiver_count() const;

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchShared<T>> shared);
  std::shared_ptr<detail::WatchShared<T>> shared_;
};

// A reader. Copyable: a copy starts with the same last-seen version and then goes its own way.
template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other);
  WatchReceiver& operator=(const WatchReceiver& other);
  WatchReceiver(WatchReceiver&& other) noexcept;
  WatchReceiver& operator=(WatchReceiver&& other) noexcept;
  ~WatchReceiver();

  // A copy of the current value, without waiting; does not mark it seen.
  T get() const;
  // A copy of the current value, marked seen.
  T get_and_mark_seen();
  // Whether a value newer than the last seen one exists.
  bool has_changed() const;
  // Waits until a value newer than the last seen one exists and marks it seen: true. False when
  // the writer is gone and nothing newer was sent (the last value stays readable).
  asio::awaitable<bool> changed();
  // As changed(), with a time limit of `timeout` on `clock`: a value (nothing on success, the
  // newer version is marked seen), Closed when the writer is gone and nothing newer was sent,
  // Timeout when nothing changed in time (nothing is marked seen then).
  asio::awaitable<std::expected<void, RecvError>> changed_timeout(
      std::shared_ptr<Clock> clock, std::chrono::nanoseconds timeout);
  // For wait_any(): ready while a newer version exists or the writer is gone. Marks nothing
  // seen; take the value with get_and_mark_seen().
  Readiness when_ready() const;
  // Whether the writer is gone.
  bool is_closed() const;

 private:
  template <typename U>
  friend class WatchSender;
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchShared<T>> shared, std::uint64_t seen);
  std::shared_ptr<detail::WatchShared<T>> shared_;
  std::uint64_t seen_ = 0;
};

// Makes a latest-value channel holding `initial`; the first receiver has seen it.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial);

}  // namespace nv

#include "util/runtime/detail/watch_impl.h"
