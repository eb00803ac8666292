// Implementation of oneshot.h; included from there only.
#pragma once

namespace nv {

namespace detail {

// State shared by one sender and one receiver: at most one value, plus flags for each side
// leaving, under the WaitOwner mutex.
template <typename T>
struct OneshotShared : WaitOwner {
  std::optional<T> value NV_GUARDED_BY(mutex);
  bool sender_gone NV_GUARDED_BY(mutex) = false;  // sent or dropped: nothing more will come
  // Set by the receiver's destructor; a later send then fails and returns its value.
  bool receiver_gone NV_GUARDED_BY(mutex) = false;
  WaitList waiters;  // guarded by the mutex

  static asio::awaitable<std::expected<T, RecvError>> recv(std::shared_ptr<OneshotShared> shared,
                                                           Clock* clock,
                                                           std::chrono::nanoseconds timeout) {
    auto* s = shared.get();
    {
      MutexLock lock(s->mutex);
      // Checked before sender_gone, because send sets both flags together.
      if (s->value) co_return take_locked(*s);
      if (s->sender_gone) co_return std::unexpected(RecvError::Closed);
    }
    // Waits after the scoped lock has ended, since the mutex is never held across a co_await.
    auto outcome = co_await wait_for_notify(
        shared, s->waiters, [s] { return s->ready(); }, clock, timeout);
    MutexLock lock(s->mutex);
    // A value that has arrived wins even when the wait timed out.
    if (s->value) co_return take_locked(*s);
    if (outcome == WaitOutcome::TimedOut) co_return std::unexpected(RecvError::Timeout);
    // Notified with no value means the sender was dropped without sending.
    co_return std::unexpected(RecvError::Closed);
  }

  // The wait list's readiness check, which it calls with the mutex held.
  bool ready() const {
    mutex.assert_held();
    // True when the sender is gone, so a dropped sender also wakes a waiting receive.
    return value.has_value() || sender_gone;
  }

  static std::expected<T, RecvError> take_locked(OneshotShared& s) NV_REQUIRES(s.mutex) {
    std::expected<T, RecvError> v(std::move(*s.value));
    // Emptied after the move, so a second receive finds no value and, with sender_gone already
    // set, gets Closed.
    s.value.reset();
    return v;
  }
};

}  // namespace detail

template <typename T>
OneshotSender<T>::OneshotSender(std::shared_ptr<detail::OneshotShared<T>> shared)
    : shared_(std::move(shared)) {}

template <typename T>
OneshotSender<T>& OneshotSender<T>::operator=(OneshotSender&& other) noexcept {
  if (this != &other) {
    // old's destructor marks the previously held channel as having no sender and wakes its
    // receiver.
    OneshotSender old(std::move(*this));
    shared_ = std::move(other.shared_);
  }
  return *this;
}

template <typename T>
OneshotSender<T>::~OneshotSender() {
  if (!shared_) return;
  std::shared_ptr<detail::WaitNode> wake;
  {
    MutexLock lock(shared_->mutex);
    // Reached only for a sender that never sent, since send() leaves shared_ null.
    shared_->sender_gone = true;
    wake = shared_->waiters.pop_front();
  }
  if (wake) wake->complete();
}

template <typename T>
std::expected<void, T> OneshotSender<T>::send(T value) && {
  // Taking shared_ makes this sender's destructor return early; sending through a moved-from
  // sender hands the value back.
  auto shared = std::move(shared_);
  if (!shared) return std::unexpected(std::move(value));
  std::shared_ptr<detail::WaitNode> wake;
  {
    MutexLock lock(shared->mutex);
    // Set even when the receiver is gone, so this sender counts as finished either way.
    shared->sender_gone = true;
    if (shared->receiver_gone) return std::unexpected(std::move(value));
    shared->value.emplace(std::move(value));
    wake = shared->waiters.pop_front();
  }
  if (wake) wake->complete();
  return {};
}

template <typename T>
bool OneshotSender<T>::is_closed() const {
  // True for a sender that has already sent or been moved from.
  if (!shared_) return true;
  MutexLock lock(shared_->mutex);
  return shared_->receiver_gone;
}

template <typename T>
OneshotReceiver<T>::OneshotReceiver(std::shared_ptr<detail::OneshotShared<T>> shared)
    : shared_(std::move(shared)) {}

template <typename T>
OneshotReceiver<T>& OneshotReceiver<T>::operator=(OneshotReceiver&& other) noexcept {
  if (this != &other) {
    OneshotReceiver old(std::move(*this));
    shared_ = std::move(other.shared_);
  }
  return *this;
}

template <typename T>
OneshotReceiver<T>::~OneshotReceiver() {
  if (!shared_) return;
  std::optional<T> dropped;  // destroyed outside the lock
  MutexLock lock(shared_->mutex);
  // After this, a send hands its value back; a value already sent is moved into dropped.
  shared_->receiver_gone = true;
  dropped.swap(shared_->value);
}

template <typename T>
asio::awaitable<std::optional<T>> OneshotReceiver<T>::recv() {
  auto r = co_await detail::OneshotShared<T>::recv(shared_, nullptr, {});
  // Both Closed and a missing value map to nullopt.
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

template <typename T>
asio::awaitable<std::expected<T, RecvError>> OneshotReceiver<T>::recv_timeout(
    Clock& clock, std::chrono::nanoseconds timeout) {
  return detail::OneshotShared<T>::recv(shared_, &clock, timeout);
}

template <typename T>
std::expected<T, RecvError> OneshotReceiver<T>::try_recv() {
  MutexLock lock(shared_->mutex);
  if (shared_->value) return detail::OneshotShared<T>::take_locked(*shared_);
  // Closed once the sender has gone and no value is left, including after the value was taken.
  return std::unexpected(shared_->sender_gone ? RecvError::Closed : RecvError::Empty);
}

template <typename T>
Readiness OneshotReceiver<T>::when_ready() const {
  auto* s = shared_.get();
  return Readiness(shared_, s->waiters, [s] { return s->ready(); });
}

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  // Both ends hold the same state, which lives until both are destroyed.
  auto shared = std::make_shared<detail::OneshotShared<T>>();
  return {OneshotSender<T>(shared), OneshotReceiver<T>(shared)};
}

}  // namespace nv
