// Implementation of watch.h; included from there only.
#pragma once

#include <vector>

namespace nv {

namespace detail {

template <typename T>
struct WatchShared : WaitOwner {
  explicit WatchShared(T initial) : value(std::move(initial)) {}

  mutable SharedMutex value_mutex;  // version changes under it too
  T value NV_GUARDED_BY(value_mutex);
  // Bumped after each change, before the waiters are taken under `mutex`, so a reader that
  // checks it under `mutex` either sees the change or is in the list when the writer wakes it.
  std::atomic<std::uint64_t> version{0};
  std::atomic<bool> sender_alive{true};
  std::atomic<std::size_t> receivers{0};
  WaitList waiters;  // guarded by mutex

  void wake_all() {
    std::vector<std::shared_ptr<WaitNode>> woken;
    {
      MutexLock lock(mutex);
      take_all(waiters, woken);
    }
    complete_all(woken);
  }
};

}  // namespace detail

// ---- WatchSender ----

template <typename T>
WatchSender<T>::WatchSender(std::shared_ptr<detail::WatchShared<T>> shared)
    : shared_(std::move(shared)) {}

template <typename T>
WatchSender<T>& WatchSender<T>::operator=(WatchSender&& other) noexcept {
  if (this != &other) {
    WatchSender old(std::move(*this));
    shared_ = std::move(other.shared_);
  }
  return *this;
}

template <typename T>
WatchSender<T>::~WatchSender() {
  if (!shared_) return;
  shared_->sender_alive.store(false);
  shared_->wake_all();
}

template <typename T>
void WatchSender<T>::send(T value) const {
  send_modify([&value](T& current) { current = std::move(value); });
}

template <typename T>
template <typename F>
void WatchSender<T>::send_modify(F&& f) const {
  {
    WriterLock lock(shared_->value_mutex);
    std::forward<F>(f)(shared_->value);
    shared_->version.fetch_add(1);
  }
  shared_->wake_all();
}

template <typename T>
T WatchSender<T>::get() const {
  ReaderLock lock(shared_->value_mutex);
  return shared_->value;
}

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  ReaderLock lock(shared_->value_mutex);
  return WatchReceiver<T>(shared_, shared_->version.load());
}

template <typename T>
std::size_t WatchSender<T>::receiver_count() const {
  return shared_->receivers.load();
}

// ---- WatchReceiver ----

template <typename T>
WatchReceiver<T>::WatchReceiver(std::shared_ptr<detail::WatchShared<T>> shared, std::uint64_t seen)
    : shared_(std::move(shared)), seen_(seen) {
  shared_->receivers.fetch_add(1);
}

template <typename T>
WatchReceiver<T>::WatchReceiver(const WatchReceiver& other)
    : shared_(other.shared_), seen_(other.seen_) {
  if (shared_) shared_->receivers.fetch_add(1);
}

template <typename T>
WatchReceiver<T>& WatchReceiver<T>::operator=(const WatchReceiver& other) {
  if (this != &other) *this = WatchReceiver(other);
  return *this;
}

template <typename T>
WatchReceiver<T>::WatchReceiver(WatchReceiver&& other) noexcept
    : shared_(std::move(other.shared_)), seen_(other.seen_) {}

template <typename T>
WatchReceiver<T>& WatchReceiver<T>::operator=(WatchReceiver&& other) noexcept {
  if (this != &other) {
    WatchReceiver old(std::move(*this));
    shared_ = std::move(other.shared_);
    seen_ = other.seen_;
  }
  return *this;
}

template <typename T>
WatchReceiver<T>::~WatchReceiver() {
  if (shared_) shared_->receivers.fetch_sub(1);
}

template <typename T>
T WatchReceiver<T>::get() const {
  ReaderLock lock(shared_->value_mutex);
  return shared_->value;
}

template <typename T>
T WatchReceiver<T>::get_and_mark_seen() {
  ReaderLock lock(shared_->value_mutex);
  seen_ = shared_->version.load();
  return shared_->value;
}

template <typename T>
bool WatchReceiver<T>::has_changed() const {
  return shared_->version.load() != seen_;
}

template <typename T>
asio::awaitable<bool> WatchReceiver<T>::changed() {
  auto shared = shared_;
  auto* s = shared.get();
  for (;;) {
    // The writer's state is read before the version: a writer's last change comes before it is
    // gone, so a reader that finds it gone also finds that change. Read the other way round, a
    // change and the drop between the two reads would end the reader with the change unseen.
    const bool alive = s->sender_alive.load();
    const std::uint64_t v = s->version.load();
    if (v != seen_) {
      seen_ = v;
      co_return true;
    }
    if (!alive) co_return false;
    const std::uint64_t seen = seen_;
    co_await detail::wait_for_notify(shared, s->waiters, [s, seen] {
      return s->version.load() != seen || !s->sender_alive.load();
    });
  }
}

template <typename T>
asio::awaitable<std::expected<void, RecvError>> WatchReceiver<T>::changed_timeout(
    std::shared_ptr<Clock> clock, std::chrono::nanoseconds timeout) {
  auto shared = shared_;
  auto* s = shared.get();
  const auto deadline = detail::saturating_deadline(clock->now(), timeout);
  for (;;) {
    const bool alive = s->sender_alive.load();  // before the version, as in changed()
    const std::uint64_t v = s->version.load();
    if (v != seen_) {
      seen_ = v;
      co_return std::expected<void, RecvError>{};
    }
    if (!alive) co_return std::unexpected(RecvError::Closed);
    const std::uint64_t seen = seen_;
    const auto outcome = co_await detail::wait_for_notify(
        shared, s->waiters,
        [s, seen] { return s->version.load() != seen || !s->sender_alive.load(); }, clock.get(),
        deadline - clock->now());
    if (outcome == detail::WaitOutcome::TimedOut && s->version.load() == seen_ &&
        s->sender_alive.load()) {
      co_return std::unexpected(RecvError::Timeout);
    }
  }
}

template <typename T>
Readiness WatchReceiver<T>::when_ready() const {
  auto* s = shared_.get();
  const std::uint64_t seen = seen_;
  return Readiness(shared_, s->waiters,
                   [s, seen] { return s->version.load() != seen || !s->sender_alive.load(); });
}

template <typename T>
bool WatchReceiver<T>::is_closed() const {
  return !shared_->sender_alive.load();
}

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto shared = std::make_shared<detail::WatchShared<T>>(std::move(initial));
  return {WatchSender<T>(shared), WatchReceiver<T>(shared, 0)};
}

}  // namespace nv
