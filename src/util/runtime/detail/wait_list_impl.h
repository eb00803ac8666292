// Implementation of wait_list.h; included from there only.
#pragma once

namespace nv::detail {

inline void WaitList::push_keyed(std::int64_t key, std::shared_ptr<WaitNode> node) {
  WaitNode& n = *node;
  // multimap inserts equal keys after the existing ones: FIFO among equal deadlines.
  n.pos_ = nodes_.emplace(key, std::move(node));
  n.linked_ = true;
  changed();
}

inline std::shared_ptr<WaitNode> WaitList::remove(WaitNode& node) {
  if (!node.linked_) return nullptr;
  node.linked_ = false;
  auto owned = std::move(node.pos_->second);
  nodes_.erase(node.pos_);
  changed();
  return owned;
}

inline std::shared_ptr<WaitNode> WaitList::pop_front() {
  if (nodes_.empty()) return nullptr;
  auto it = nodes_.begin();
  auto owned = std::move(it->second);
  owned->linked_ = false;
  nodes_.erase(it);
  changed();
  return owned;
}

// One wait in progress: the suspended coroutine's completion handler plus what is needed to
// cancel it and to time it out.
template <typename Handler>
class WaitOp final : public WaitNode {
 public:
  using Executor = asio::associated_executor_t<Handler>;

  WaitOp(Handler handler, std::atomic<std::int64_t>* run_queue)
      : handler_(std::move(handler)),
        executor_(asio::get_associated_executor(handler_)),
        slot_(asio::get_associated_cancellation_slot(handler_)),
        run_queue_(run_queue) {}

  void complete(std::error_code ec, WaitOutcome outcome) override {
    if (run_queue_) run_queue_->fetch_add(1, std::memory_order_relaxed);
    auto self = std::static_pointer_cast<WaitOp>(shared_from_this());
    auto resume = [self = std::move(self), ec, outcome]() mutable { self->finish(ec, outcome); };
    // Woken from a worker thread, the waiter resumes on that worker once the notifying handler
    // returns, instead of waking another worker through the shared queue: no other worker can
    // take it meanwhile, so a task that wakes another and then computes for long should step
    // aside first (co_await yield_now()). From a host thread the wake-up is queued as usual.
    if (current_run_queue_counter() != nullptr) {
      asio::defer(executor_, std::move(resume));
    } else {
      asio::post(executor_, std::move(resume));
    }
  }

  // Lets an abort of the waiting task withdraw the node. Runs on the waiter's executor.
  void arm_cancel(WaitOwner* owner, WaitList* list) {
    if (!slot_.is_connected()) return;
    slot_.template emplace<CancelHandler>(this, owner, list);
  }

  // Starts the timeout coroutine. Runs on the waiter's executor.
  void arm_timer(std::shared_ptr<WaitOwner> owner, WaitList* list, Clock* clock,
                 std::chrono::nanoseconds timeout) {
    auto self = std::static_pointer_cast<WaitOp>(shared_from_this());
    timer_armed_ = true;
    asio::co_spawn(executor_, run_timeout(std::move(owner), list, self, clock, timeout),
                   asio::bind_cancellation_slot(timer_signal_.slot(), [self](std::exception_ptr) {
                     // Runs on the waiter's executor; later emits must find an empty slot.
                     self->timer_signal_.slot().clear();
                   }));
  }

 private:
  struct CancelHandler {
    WaitOp* op;
    WaitOwner* owner;
    WaitList* list;
    // The node is alive while this handler is installed: it is either linked (the list owns
    // it) or its completion is queued (the posted closure owns it), and that closure clears the
    // slot before releasing it.
    void operator()(asio::cancellation_type) const {
      std::shared_ptr<WaitNode> hit;
      {
        MutexLock lock(owner->mutex);
        hit = list->remove(*op);
      }
      if (hit) hit->complete(asio::error::operation_aborted, WaitOutcome::Notified);
    }
  };

  static asio::awaitable<void> run_timeout(std::shared_ptr<WaitOwner> owner, WaitList* list,
                                           std::shared_ptr<WaitOp> self, Clock* clock,
                                           std::chrono::nanoseconds timeout) {
    co_await clock->sleep(timeout);
    std::shared_ptr<WaitNode> hit;
    {
      MutexLock lock(owner->mutex);
      hit = list->remove(*self);
    }
    if (hit) hit->complete({}, WaitOutcome::TimedOut);
  }

  void finish(std::error_code ec, WaitOutcome outcome) {
    if (run_queue_) run_queue_->fetch_sub(1, std::memory_order_relaxed);
    if (slot_.is_connected()) slot_.clear();
    if (timer_armed_) timer_signal_.emit(asio::cancellation_type::terminal);
    auto handler = std::move(handler_);
    std::move(handler)(ec, outcome);
  }

  Handler handler_;
  Executor executor_;
  asio::cancellation_slot slot_;
  std::atomic<std::int64_t>* run_queue_;
  asio::cancellation_signal timer_signal_;  // touched on the waiter's executor only
  bool timer_armed_ = false;                // idem
};

template <typename Handler, typename Ready>
void start_wait(Handler handler, const std::shared_ptr<WaitOwner>& owner, WaitList& list,
                Ready& ready, Clock* clock, std::chrono::nanoseconds timeout,
                std::optional<std::int64_t> key) {
  auto op = std::make_shared<WaitOp<Handler>>(std::move(handler), current_run_queue_counter());
  bool linked = false;
  bool timed_out = false;
  {
    MutexLock lock(owner->mutex);
    if (!ready()) {
      if (clock != nullptr && timeout <= std::chrono::nanoseconds::zero()) {
        timed_out = true;
      } else if (key) {
        list.push_keyed(*key, op);
        linked = true;
      } else {
        list.push(op);
        linked = true;
      }
    }
  }
  if (!linked) {
    op->complete({}, timed_out ? WaitOutcome::TimedOut : WaitOutcome::Notified);
    return;
  }
  // This runs on the waiter's executor, where every completion of the node is delivered too,
  // so arming after linking (and unlocking) cannot race with the node's completion.
  op->arm_cancel(owner.get(), &list);
  if (clock != nullptr) op->arm_timer(owner, &list, clock, timeout);
}

template <typename Ready, typename Release>
asio::awaitable<WaitOutcome> wait_with_release(std::shared_ptr<WaitOwner> owner, WaitList& list,
                                               Ready ready, Release release, Clock* clock,
                                               std::chrono::nanoseconds timeout,
                                               std::optional<std::int64_t> key) {
  // An abort that arrived while the task ran on to this wait is recorded in its cancellation
  // state but reached no wait: end here instead of waiting for a signal already spent.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
  const WaitOutcome outcome =
      co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                    void(std::error_code, WaitOutcome)>(
          [&](auto handler) {
            start_wait(std::move(handler), owner, list, ready, clock, timeout, key);
          },
          asio::use_awaitable);
  // The task was aborted while this wake-up was already queued: its code must not run on, so
  // the wait ends as aborted and gives back what it was handed.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    if (outcome == WaitOutcome::Notified) release();
    throw asio::system_error(asio::error::operation_aborted);
  }
  co_return outcome;
}

template <typename Ready>
asio::awaitable<WaitOutcome> wait_for_notify(std::shared_ptr<WaitOwner> owner, WaitList& list,
                                             Ready ready, Clock* clock,
                                             std::chrono::nanoseconds timeout,
                                             std::optional<std::int64_t> key) {
  return wait_with_release(std::move(owner), list, std::move(ready), [] {}, clock, timeout, key);
}

template <typename Ready, typename Release>
asio::awaitable<void> wait_for_handoff(std::shared_ptr<WaitOwner> owner, WaitList& list,
                                       Ready ready, Release release) {
  co_await wait_with_release(std::move(owner), list, std::move(ready), std::move(release), nullptr,
                             {}, std::nullopt);
}

}  // namespace nv::detail
