// Implementation of bounded_channel.h; included from there only.
#pragma once

namespace nv {

namespace detail {

// State shared by every sender and the one receiver of a channel: the queue, the sender count, the
// receiver's flags and two wait lists, all under the WaitOwner mutex.
template <typename T>
struct BoundedShared : WaitOwner {
  explicit BoundedShared(std::size_t cap) : capacity(cap) {}

  // Const, so capacity() reads it without the lock; bounded_channel rejects 0.
  const std::size_t capacity;
  std::deque<T> queue NV_GUARDED_BY(mutex);
  // Starts at 1 for the sender made by bounded_channel, whose constructor does not count itself;
  // copies add one and destructors take one away.
  std::size_t senders NV_GUARDED_BY(mutex) = 1;
  bool receiver_alive NV_GUARDED_BY(mutex) = true;
  bool receiver_closed NV_GUARDED_BY(mutex) = false;
  // Guarded by the mutex.
  WaitList recv_waiters;  // at most the one receiver
  WaitList send_waiters;
  // The queue's length as of its last change, for readers that take no lock.
  std::atomic<std::size_t> length{0};

  // Called after each queue change so that queued() can read a recent size without locking; with
  // relaxed order it is only a snapshot.
  void note_length() NV_REQUIRES(mutex) { length.store(queue.size(), std::memory_order_relaxed); }

  bool closed_for_send() const NV_REQUIRES(mutex) { return !receiver_alive || receiver_closed; }
  // try_pop reports Closed only once the queue is empty, so values already queued can still be
  // drained after the last sender leaves or after close().
  bool closed_for_recv() const NV_REQUIRES(mutex) { return senders == 0 || receiver_closed; }

  // The wait lists' readiness checks, which they call with the mutex held.
  bool send_ready() const {
    mutex.assert_held();
    // Also true when closed, so that a waiting sender resumes, retries and sees Closed instead of
    // waiting on.
    return closed_for_send() || queue.size() < capacity;
  }
  bool recv_ready() const {
    mutex.assert_held();
    return !queue.empty() || closed_for_recv();
  }

  // Queues `value` if there is room and wakes the receiver; on Full or Closed `value` stays.
  std::expected<void, SendErrorKind> try_push(T& value) {
    std::shared_ptr<WaitNode> wake;
    {
      MutexLock lock(mutex);
      // Closed is tested before Full, so a closed channel that is also full reports Closed.
      if (closed_for_send()) return std::unexpected(SendErrorKind::Closed);
      if (queue.size() >= capacity) return std::unexpected(SendErrorKind::Full);
      queue.push_back(std::move(value));
      note_length();
      // A single value frees the receiver, and there is at most one receive waiter.
      wake = recv_waiters.pop_front();
    }
    // Completed after the lock is released, as WaitNode::complete requires.
    if (wake) wake->complete();
    return {};
  }

  // Takes the next value and wakes a waiting sender; Empty or Closed when there is none.
  std::expected<T, RecvError> try_pop() {
    std::shared_ptr<WaitNode> wake;
    std::optional<T> v;
    {
      MutexLock lock(mutex);
      if (queue.empty()) {
        return std::unexpected(closed_for_recv() ? RecvError::Closed : RecvError::Empty);
      }
      v.emplace(std::move(queue.front()));
      queue.pop_front();
      note_length();
      // One value removed frees one slot, so one waiting sender is woken.
      wake = send_waiters.pop_front();
    }
    if (wake) wake->complete();
    return std::move(*v);
  }

  // Moves up to `max` values onto `out` (stopping after one for which `last` is true) and wakes
  // one waiting sender per value taken; Empty or Closed when there is none.
  template <typename Last>
  std::expected<std::size_t, RecvError> try_pop_many(std::vector<T>& out, std::size_t max,
                                                     Last& last) {
    // Returns 0 without checking the queue or whether the channel is closed.
    if (max == 0) return 0;
    std::vector<std::shared_ptr<WaitNode>> wake;
    std::size_t taken = 0;
    {
      MutexLock lock(mutex);
      if (queue.empty()) {
        return std::unexpected(closed_for_recv() ? RecvError::Closed : RecvError::Empty);
      }
      // Room first, so that no value leaves the queue unless it lands in `out` (growing
      // geometrically: a caller that keeps appending to `out` must not pay a copy per call).
      const std::size_t needed = out.size() + std::min(max, queue.size());
      // With out empty, max 8 and 5 queued, it reserves 5; a later call with 3 more gives needed 8
      // and reserves max(8, 10) = 10.
      if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
      while (taken < max && !queue.empty()) {
        out.push_back(std::move(queue.front()));
        queue.pop_front();
        ++taken;
        // The value that satisfies last is kept in out and counted in taken.
        if (last(std::as_const(out.back()))) break;
      }
      note_length();
      // Each value taken is room for one sender (one that finds it taken by another waits again).
      for (std::size_t i = 0; i < taken; ++i) {
        auto node = send_waiters.pop_front();
        // Fewer senders are waiting than values taken.
        if (!node) break;
        wake.push_back(std::move(node));
      }
    }
    complete_all(wake);
    return taken;
  }

  // Sends through `shared`, waiting for room; with a clock, up to `timeout`.
  static asio::awaitable<SendResult<T>> send(std::shared_ptr<BoundedShared> shared, T value,
                                             Clock* clock, std::chrono::nanoseconds timeout,
                                             std::function<void(T&)> before_queueing = {}) {
    // No clock means no deadline, and the loop waits for as long as it takes.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (clock != nullptr) deadline = saturating_deadline(clock->now(), timeout);
    for (;;) {
      // Runs before each attempt to queue, so it can be called more than once for one value and
      // may change it.
      if (before_queueing) before_queueing(value);
      auto pushed = shared->try_push(value);
      if (pushed) co_return SendResult<T>{};
      if (pushed.error() == SendErrorKind::Closed) {
        // The value goes back in the error, so the caller keeps it.
        co_return std::unexpected(SendError<T>{SendErrorKind::Closed, std::move(value)});
      }
      auto remaining = std::chrono::nanoseconds::zero();
      // Recomputed on each pass so every wait shares the one deadline: with a 100 ms timeout and a
      // wake after 30 ms that finds the queue still full, the next wait gets 70 ms.
      if (deadline) remaining = *deadline - clock->now();
      // The raw pointer in the readiness lambda stays valid because shared is passed as the owner
      // and is held for the whole wait.
      auto* s = shared.get();
      auto outcome = co_await wait_for_notify(
          shared, s->send_waiters, [s] { return s->send_ready(); }, clock, remaining);
      // Notified only means that there may be room; the loop retries, and another sender may have
      // filled the slot first.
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
      auto v = shared->try_pop();
      // Empty is the only result that leads to a wait.
      if (v || v.error() == RecvError::Closed) co_return std::move(v);
      auto remaining = std::chrono::nanoseconds::zero();
      if (deadline) remaining = *deadline - clock->now();
      auto* s = shared.get();
      auto outcome = co_await wait_for_notify(
          shared, s->recv_waiters, [s] { return s->recv_ready(); }, clock, remaining);
      if (outcome == WaitOutcome::TimedOut) co_return std::unexpected(RecvError::Timeout);
    }
  }
};

}  // namespace detail

// ---- BoundedSender ----

template <typename T>
BoundedSender<T>::BoundedSender(std::shared_ptr<detail::BoundedShared<T>> shared)
    : shared_(std::move(shared)) {}

// A copy of a moved-from sender, with a null shared_, adds no count.
template <typename T>
BoundedSender<T>::BoundedSender(const BoundedSender& other) : shared_(other.shared_) {
  if (shared_) {
    MutexLock lock(shared_->mutex);
    ++shared_->senders;
  }
}

template <typename T>
BoundedSender<T>& BoundedSender<T>::operator=(const BoundedSender& other) {
  if (this != &other) {
    // Copy, then move-assign: the move assignment releases this sender's old channel through its
    // local old.
    BoundedSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

template <typename T>
BoundedSender<T>& BoundedSender<T>::operator=(BoundedSender&& other) noexcept {
  if (this != &other) {
    // Moving *this into old means old's destructor, at the end of this scope, gives up the channel
    // held before and may wake the receiver.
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
    MutexLock lock(shared_->mutex);
    // The last sender wakes every receive waiter, which then sees closed_for_recv once the queue
    // is empty.
    if (--shared_->senders == 0) detail::take_all(shared_->recv_waiters, woken);
  }
  detail::complete_all(woken);
}

template <typename T>
SendResult<T> BoundedSender<T>::try_send(T value) const {
  // try_push takes the value by reference and leaves it in place on failure, so it can be handed
  // back.
  auto pushed = shared_->try_push(value);
  if (pushed) return {};
  return std::unexpected(SendError<T>{pushed.error(), std::move(value)});
}

template <typename T>
asio::awaitable<SendResult<T>> BoundedSender<T>::send(T value) const {
  // A null clock means the send waits without a timeout.
  return detail::BoundedShared<T>::send(shared_, std::move(value), nullptr, {});
}

template <typename T>
asio::awaitable<SendResult<T>> BoundedSender<T>::send_timeout(
    T value, Clock& clock, std::chrono::nanoseconds timeout,
    std::function<void(T&)> before_queueing) const {
  return detail::BoundedShared<T>::send(shared_, std::move(value), &clock, timeout,
                                        std::move(before_queueing));
}

template <typename T>
bool BoundedSender<T>::is_closed() const {
  MutexLock lock(shared_->mutex);
  return shared_->closed_for_send();
}

template <typename T>
std::size_t BoundedSender<T>::capacity() const {
  return shared_->capacity;
}

template <typename T>
std::size_t BoundedSender<T>::queued() const {
  // Read without the lock, so it may lag behind size().
  return shared_->length.load(std::memory_order_relaxed);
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
    MutexLock lock(shared_->mutex);
    // After this, closed_for_send is true, and every waiting or later send returns Closed with its
    // value.
    shared_->receiver_alive = false;
    dropped.swap(shared_->queue);
    shared_->note_length();
    detail::take_all(shared_->send_waiters, woken);
  }
  detail::complete_all(woken);
}

template <typename T>
asio::awaitable<std::optional<T>> BoundedReceiver<T>::recv() {
  auto r = co_await detail::BoundedShared<T>::recv(shared_, nullptr, {});
  // Without a clock no Timeout can occur, so nullopt here means Closed.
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
  return shared_->try_pop();
}

template <typename T>
std::expected<std::size_t, RecvError> BoundedReceiver<T>::try_recv_many(std::vector<T>& out,
                                                                         std::size_t max) {
  // Never ends early, so up to max values are taken.
  auto never = [](const T&) { return false; };
  return shared_->try_pop_many(out, max, never);
}

template <typename T>
template <typename Last>
std::expected<std::size_t, RecvError> BoundedReceiver<T>::try_recv_many(std::vector<T>& out,
                                                                         std::size_t max,
                                                                         Last last) {
  return shared_->try_pop_many(out, max, last);
}

template <typename T>
Readiness BoundedReceiver<T>::when_ready() const {
  auto* s = shared_.get();
  return Readiness(shared_, s->recv_waiters, [s] { return s->recv_ready(); });
}

template <typename T>
void BoundedReceiver<T>::close() {
  std::vector<std::shared_ptr<detail::WaitNode>> woken;
  {
    MutexLock lock(shared_->mutex);
    // The queue is kept, so values already in it can still be received.
    shared_->receiver_closed = true;
    detail::take_all(shared_->send_waiters, woken);
    // A receive waiting on another thread ends too: nothing more can arrive.
    detail::take_all(shared_->recv_waiters, woken);
  }
  detail::complete_all(woken);
}

template <typename T>
std::size_t BoundedReceiver<T>::size() const {
  MutexLock lock(shared_->mutex);
  return shared_->queue.size();
}

template <typename T>
bool BoundedReceiver<T>::is_closed() const {
  MutexLock lock(shared_->mutex);
  return shared_->closed_for_recv();
}

template <typename T>
auto bounded_channel(std::size_t capacity)
    -> Result<std::pair<BoundedSender<T>, BoundedReceiver<T>>> {
  // With capacity 0, try_push would find queue.size() >= 0 and always report Full.
  if (capacity == 0) {
    return std::unexpected(IngestError::fatal("A bounded channel needs a capacity of at least 1"));
  }
  // The sender and the receiver share this one state, and the sender is already counted by senders
  // = 1.
  auto shared = std::make_shared<detail::BoundedShared<T>>(capacity);
  return std::pair<BoundedSender<T>, BoundedReceiver<T>>(BoundedSender<T>(shared),
                                                         BoundedReceiver<T>(shared));
}

}  // namespace nv
