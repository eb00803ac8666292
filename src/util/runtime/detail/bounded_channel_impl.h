// Implementation of bounded_channel.h; included from there only.
#pragma once

namespace nv {

namespace detail {

template <typename T>
struct BoundedShared : WaitOwner {
  explicit BoundedShared(std::size_t cap) : capacity(cap) {}

  // All guarded by the mutex.
  const std::size_t capacity;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool receiver_closed = false;
  WaitList recv_waiters;  // at most the one receiver
  WaitList send_waiters;

  bool closed_for_send() const { return !receiver_alive || receiver_closed; }
  bool closed_for_recv() const { return senders == 0 || receiver_closed; }

  // Queues `value` if there is room; the receiver to wake goes to `wake`.
  std::expected<void, SendErrorKind> push_locked(T& value, std::shared_ptr<WaitNode>& wake) {
    if (closed_for_send()) return std::unexpected(SendErrorKind::Closed);
    if (queue.size() >= capacity) return std::unexpected(SendErrorKind::Full);
    queue.push_back(std::move(value));
    wake = recv_waiters.pop_front();
    return {};
  }

  std::optional<T> pop_locked(std::shared_ptr<WaitNode>& wake) {
    if (queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue.front()));
    queue.pop_front();
    wake = send_waiters.pop_front();
    return v;
  }

  // Sends through `shared`, waiting for room; with a clock, up to `timeout`.
  static asio::awaitable<SendResult<T>> send(std::shared_ptr<BoundedShared> shared, T value,
                                             Clock* clock, std::chrono::nanoseconds timeout) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (clock != nullptr) deadline = saturating_deadline(clock->now(), timeout);
    for (;;) {
      std::shared_ptr<WaitNode> wake;
      std::expected<void, SendErrorKind> pushed;
      {
        std::lock_guard lock(shared->mutex);
        pushed = shared->push_locked(value, wake);
      }
      if (wake) wake->complete();
      if (pushed) co_return SendResult<T>{};
      if (pushed.error() == SendErrorKind::Closed) {
        co_return std::unexpected(SendError<T>{SendErrorKind::Closed, std::move(value)});
      }
      auto remaining = std::chrono::nanoseconds::zero();
      if (deadline) remaining = *deadline - clock->now();
      auto* s = shared.get();
      auto outcome = co_await wait_for_notify(
          shared, s->send_waiters,
          [s] { return s->closed_for_send() || s->queue.size() < s->capacity; }, clock, remaining);
      if (outcome == WaitOutcome::TimedOut) {
        co_return std::unexpected(SendError<T>{SendErrorKind::Timeout, std::move(value)});
      }
    }
  }

  // Receives through `shared`, waiting for a value; with a clock, up to `timeout`.
  static asio::awaitable<std::expected<T, RecvError>> recv(std::shared_ptr<BoundedShared> shared,
                                                           Clock* clock,
                                                           std::chrono::nanoseconds timeout) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (clock != nullptr) deadline = saturating_deadline(clock->now(), timeout);
    for (;;) {
      std::shared_ptr<WaitNode> wake;
      std::optional<T> v;
      bool closed = false;
      {
        std::lock_guard lock(shared->mutex);
        v = shared->pop_locked(wake);
        closed = !v && shared->closed_for_recv();
      }
      if (wake) wake->complete();
      if (v) co_return std::move(*v);
      if (closed) co_return std::unexpected(RecvError::Closed);
      auto remaining = std::chrono::nanoseconds::zero();
      if (deadline) remaining = *deadline - clock->now();
      auto* s = shared.get();
      auto outcome = co_await wait_for_notify(
          shared, s->recv_waiters, [s] { return !s->queue.empty() || s->closed_for_recv(); }, clock,
          remaining);
      if (outcome == WaitOutcome::TimedOut) co_return std::unexpected(RecvError::Timeout);
    }
  }
};

}  // namespace detail

// ---- BoundedSender ----

template <typename T>
BoundedSender<T>::BoundedSender(std::shared_ptr<detail::BoundedShared<T>> shared)
    : shared_(std::move(shared)) {}

template <typename T>
BoundedSender<T>::BoundedSender(const BoundedSender& other) : shared_(other.shared_) {
  if (shared_) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
}

template <typename T>
BoundedSender<T>& BoundedSender<T>::operator=(const BoundedSender& other) {
  if (this != &other) {
    BoundedSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

template <typename T>
BoundedSender<T>& BoundedSender<T>::operator=(BoundedSender&& other) noexcept {
  if (this != &other) {
    BoundedSender old(std::move(*this));
    shared_ = std::move(other.shared_);
  }
  return *this;
}

template <typename T>
BoundedSender<T>::~BoundedSender() {
  if (!shared_) return;
  std::vector<std::shared_ptr<detail::WaitNode>> woken;
  {
    std::lock_guard lock(shared_->mutex);
    if (--shared_->senders == 0) detail::take_all(shared_->recv_waiters, woken);
  }
  detail::complete_all(woken);
}

template <typename T>
SendResult<T> BoundedSender<T>::try_send(T value) const {
  std::shared_ptr<detail::WaitNode> wake;
  std::expected<void, SendErrorKind> pushed;
  {
    std::lock_guard lock(shared_->mutex);
    pushed = shared_->push_locked(value, wake);
  }
  if (wake) wake->complete();
  if (pushed) return {};
  return std::unexpected(SendError<T>{pushed.error(), std::move(value)});
}

template <typename T>
asio::awaitable<SendResult<T>> BoundedSender<T>::send(T value) const {
  return detail::BoundedShared<T>::send(shared_, std::move(value), nullptr, {});
}

template <typename T>
asio::awaitable<SendResult<T>> BoundedSender<T>::send_timeout(
    T value, Clock& clock, std::chrono::nanoseconds timeout) const {
  return detail::BoundedShared<T>::send(shared_, std::move(value), &clock, timeout);
}

template <typename T>
bool BoundedSender<T>::is_closed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->closed_for_send();
}

template <typename T>
std::size_t BoundedSender<T>::capacity() const {
  return shared_->capacity;
}

// ---- BoundedReceiver ----

template <typename T>
BoundedReceiver<T>::BoundedReceiver(std::shared_ptr<detail::BoundedShared<T>> shared)
    : shared_(std::move(shared)) {}

template <typename T>
BoundedReceiver<T>& BoundedReceiver<T>::operator=(BoundedReceiver&& other) noexcept {
  if (this != &other) {
    BoundedReceiver old(std::move(*this));
    shared_ = std::move(other.shared_);
  }
  return *this;
}

template <typename T>
BoundedReceiver<T>::~BoundedReceiver() {
  if (!shared_) return;
  std::vector<std::shared_ptr<detail::WaitNode>> woken;
  std::deque<T> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_alive = false;
    dropped.swap(shared_->queue);
    detail::take_all(shared_->send_waiters, woken);
  }
  detail::complete_all(woken);
}

template <typename T>
asio::awaitable<std::optional<T>> BoundedReceiver<T>::recv() {
  auto r = co_await detail::BoundedShared<T>::recv(shared_, nullptr, {});
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

template <typename T>
asio::awaitable<std::expected<T, RecvError>> BoundedReceiver<T>::recv_timeout(
    Clock& clock, std::chrono::nanoseconds timeout) {
  return detail::BoundedShared<T>::recv(shared_, &clock, timeout);
}

template <typename T>
std::expected<T, RecvError> BoundedReceiver<T>::try_recv() {
  std::shared_ptr<detail::WaitNode> wake;
  std::optional<T> v;
  bool closed = false;
  {
    std::lock_guard lock(shared_->mutex);
    v = shared_->pop_locked(wake);
    closed = !v && shared_->closed_for_recv();
  }
  if (wake) wake->complete();
  if (v) return std::move(*v);
  return std::unexpected(closed ? RecvError::Closed : RecvError::Empty);
}

template <typename T>
void BoundedReceiver<T>::close() {
  std::vector<std::shared_ptr<detail::WaitNode>> woken;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_closed = true;
    detail::take_all(shared_->send_waiters, woken);
    // A receive waiting on another thread ends too: nothing more can arrive.
    detail::take_all(shared_->recv_waiters, woken);
  }
  detail::complete_all(woken);
}

template <typename T>
std::size_t BoundedReceiver<T>::size() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->queue.size();
}

template <typename T>
bool BoundedReceiver<T>::is_closed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->closed_for_recv();
}

template <typename T>
auto bounded_channel(std::size_t capacity)
    -> Result<std::pair<BoundedSender<T>, BoundedReceiver<T>>> {
  if (capacity == 0) {
    return std::unexpected(IngestError::fatal("A bounded channel needs a capacity of at least 1"));
  }
  auto shared = std::make_shared<detail::BoundedShared<T>>(capacity);
  return std::pair<BoundedSender<T>, BoundedReceiver<T>>(BoundedSender<T>(shared),
                                                         BoundedReceiver<T>(shared));
}

}  // namespace nv
