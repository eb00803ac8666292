// A bounded multi-producer, single-consumer queue between tasks (and from host threads into
// tasks). Senders are copyable and may be used from any thread; the one receiver is used by one
// task at a time. No lock is held across an await.
//
// Timeouts sleep on the Clock they are given (so a ManualClock counts them among its sleepers);
// the clock must outlive the wait. A value is never lost to a timeout: either the wait times out
// and takes nothing, or it takes the value and ignores the timer.
//
// Closing: the queue closes when the last sender is gone, or when the receiver is closed or
// dropped. Values queued before the last sender went stay receivable; once the receiver is
// gone, queued values are dropped and senders get their values back as Closed.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "prod/ingest_error.h"
#include "util/runtime/detail/wait_list.h"
#include "util/runtime/select.h"
#include "util/time/clock.h"

namespace nv {

// Why a send did not queue its value.
enum class SendErrorKind {
  Full,     // try_send only: the queue holds `capacity` values
  Closed,   // the receiver is gone or closed
  Timeout,  // send_timeout only: no room within the timeout
};

// How a failed send is named in log texts: "Full(..)", "Closed(..)" or "Timeout(..)".
constexpr std::string_view send_error_text(SendErrorKind kind) noexcept {
  if (kind == SendErrorKind::Full) return "Full(..)";
  return kind == SendErrorKind::Timeout ? "Timeout(..)" : "Closed(..)";
}

// A failed send: why, and the value, handed back to the caller.
template <typename T>
struct SendError {
  SendErrorKind kind;
  T value;
};

template <typename T>
using SendResult = std::expected<void, SendError<T>>;

// Why a receive yielded no value.
enum class RecvError {
  Empty,    // try_recv only: nothing queued yet, senders remain
  Closed,   // nothing queued and no value can come any more
  Timeout,  // recv_timeout only: nothing arrived within the timeout
};

namespace detail {
template <typename T>
struct BoundedShared;
}

template <typename T>
class BoundedReceiver;

template <typename T>
class BoundedSender {
 public:
  BoundedSender(const BoundedSender& other);
  BoundedSender& operator=(const BoundedSender& other);
  BoundedSender(BoundedSender&& other) noexcept = default;
  BoundedSender& operator=(BoundedSender&& other) noexcept;
  ~BoundedSender();

  // Queues `value` without waiting: Full when the queue is at capacity, Closed when the
  // receiver is gone or closed; the value comes back in both cases.
  SendResult<T> try_send(T value) const;
  // Queues `value`, waiting for room; Closed (value back) when the receiver goes first.
  asio::awaitable<SendResult<T>> send(T value) const;
  // As send(), but gives up after `timeout` of `clock` with Timeout (value back). With
  // `before_queueing`, that is called on the value right before each try to queue it, so the
  // value can carry the moment it found room.
  asio::awaitable<SendResult<T>> send_timeout(
      T value, Clock& clock, std::chrono::nanoseconds timeout,
      std::function<void(T&)> before_queueing = {}) const;

  // Whether the receiver is gone or closed.
  bool is_closed() const;
  std::size_t capacity() const;
  // Values queued, as of the queue's last change; read without the queue's lock, so it may lag
  // a change made on another thread a moment ago.
  std::size_t queued() const;

 private:
  template <typename U>
  friend auto bounded_channel(std::size_t capacity)
      -> Result<std::pair<BoundedSender<U>, BoundedReceiver<U>>>;
  explicit BoundedSender(std::shared_ptr<detail::BoundedShared<T>> shared);
  std::shared_ptr<detail::BoundedShared<T>> shared_;  // null once moved from
};

template <typename T>
class BoundedReceiver {
 public:
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&& other) noexcept;
  BoundedReceiver(const BoundedReceiver&) = delete;
  BoundedReceiver& operator=(const BoundedReceiver&) = delete;
  ~BoundedReceiver();

  // The next value, waiting for one; nullopt once the queue is closed and drained.
  asio::awaitable<std::optional<T>> recv();
  // As recv(), but gives up after `timeout` of `clock` with Timeout; Closed when drained.
  asio::awaitable<std::expected<T, RecvError>> recv_timeout(Clock& clock,
                                                            std::chrono::nanoseconds timeout);
  // The next value without waiting: Empty or Closed when there is none.
  std::expected<T, RecvError> try_recv();
  // Moves up to `max` queued values, oldest first, onto the end of `out` without waiting, under
  // one lock, and wakes as many waiting senders as it took values. Yields how many it took (at
  // least one), or Empty or Closed when there is none; a `max` of 0 takes nothing and yields 0.
  std::expected<std::size_t, RecvError> try_recv_many(std::vector<T>& out, std::size_t max);
  // As above, but also stops after the first value taken for which `last(value)` is true, so
  // that a consumer that stops at a value takes nothing behind it. `last` runs under the queue's
  // lock: it must be quick, must not throw and must not use this queue.
  template <typename Last>
  std::expected<std::size_t, RecvError> try_recv_many(std::vector<T>& out, std::size_t max,
                                                      Last last);
  // For wait_any(): ready while a value is queued or the queue is closed; takes nothing, so
  // follow it with try_recv().
  Readiness when_ready() const;

  // Refuses further sends (senders get Closed); values already queued stay receivable.
  void close();
  // Values queued now.
  std::size_t size() const;
  // Whether no sender remains or close() was called.
  bool is_closed() const;

 private:
  template <typename U>
  friend auto bounded_channel(std::size_t capacity)
      -> Result<std::pair<BoundedSender<U>, BoundedReceiver<U>>>;
  explicit BoundedReceiver(std::shared_ptr<detail::BoundedShared<T>> shared);
  std::shared_ptr<detail::BoundedShared<T>> shared_;  // null once moved from
};

// Makes a queue that holds at most `capacity` values. A capacity of 0 is refused with Fatal.
template <typename T>
auto bounded_channel(std::size_t capacity)
    -> Result<std::pair<BoundedSender<T>, BoundedReceiver<T>>>;

}  // namespace nv

#include "util/runtime/detail/bounded_channel_impl.h"
