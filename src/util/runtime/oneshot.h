// A one-shot channel: one value, sent once, received once. Typical use: a task answers a
// request with the outcome (e.g. "this batch is delivered"). Sender and receiver are move-only
// and may live on different threads. The receiver tells a fired sender from a dropped one.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "util/runtime/bounded_channel.h"  // RecvError
#include "util/runtime/detail/wait_list.h"
#include "util/time/clock.h"

namespace nv {

namespace detail {
template <typename T>
struct OneshotShared;
}

template <typename T>
class OneshotReceiver;

template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  // Dropping an unfired sender tells the receiver that no value will come.
  ~OneshotSender();

  // Delivers `value`; hands it back when the receiver is gone. Consumes the sender.
  std::expected<void, T> send(T value) &&;
  // Whether the receiver is gone.
  bool is_closed() const;

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotShared<T>> shared);
  std::shared_ptr<detail::OneshotShared<T>> shared_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept;
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver();

  // Waits for the value: nullopt when the sender was dropped without sending (or the value was
  // already taken).
  asio::awaitable<std::optional<T>> recv();
  // As recv(), but gives up after `timeout` of `clock` with Timeout; Closed when dropped.
  asio::awaitable<std::expected<T, RecvError>> recv_timeout(Clock& clock,
                                                            std::chrono::nanoseconds timeout);
  // The value without waiting: Empty while not sent yet, Closed when dropped or already taken.
  std::expected<T, RecvError> try_recv();
  // For wait_any(): ready once the value is there or the sender is gone; follow with try_recv().
  Readiness when_ready() const;

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotShared<T>> shared);
  std::shared_ptr<detail::OneshotShared<T>> shared_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

}  // namespace nv

#include "util/runtime/detail/oneshot_impl.h"
