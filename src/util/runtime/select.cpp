#include "util/runtime/select.h"

#include "util/sync/mutex.h"

namespace nv::detail {

struct SelectAccess {
  static WaitOwner& owner(const Readiness& r) { return *r.owner_; }
  static WaitList& list(const Readiness& r) { return *r.list_; }
  static bool ready_locked(const Readiness& r) { return r.ready_(); }
};

namespace {

// The one waiter of a select: woken by any relay.
struct SelectState : WaitOwner {
  bool signalled NV_GUARDED_BY(mutex) = false;
  WaitList waiter;  // guarded by mutex

  // The wait list's readiness check, which it calls with the mutex held.
  bool ready() const {
    mutex.assert_held();
    return signalled;
  }
};

// Stands in a source's wait list for the select. A source completes it like any waiter, but
// nothing is handed over to it: it only wakes the select, which then looks at the sources.
class Relay final : public WaitNode {
 public:
  explicit Relay(std::shared_ptr<SelectState> select) : select_(std::move(select)) {}
  void complete(std::error_code, WaitOutcome) override {
    std::shared_ptr<WaitNode> wake;
    {
      MutexLock lock(select_->mutex);
      select_->signalled = true;
      wake = select_->waiter.pop_front();
    }
    if (wake) wake->complete();
  }

 private:
  std::shared_ptr<SelectState> select_;
};

// Withdraws the relays from their sources when the wait ends, however it ends.
struct Registrations {
  const std::vector<Readiness>& sources;
  std::vector<std::shared_ptr<Relay>> relays;  // relays[i] belongs to sources[i]

  ~Registrations() { withdraw(); }
  void withdraw() {
    for (std::size_t i = 0; i < relays.size(); ++i) {
      MutexLock lock(SelectAccess::owner(sources[i]).mutex);
      SelectAccess::list(sources[i]).remove(*relays[i]);
    }
    relays.clear();
  }
};

std::optional<std::size_t> first_ready(const std::vector<Readiness>& sources) {
  for (std::size_t i = 0; i < sources.size(); ++i) {
    MutexLock lock(SelectAccess::owner(sources[i]).mutex);
    if (SelectAccess::ready_locked(sources[i])) return i;
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<std::size_t>> wait_ready(
    std::vector<Readiness> sources, std::shared_ptr<Clock> clock,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // A ready source returns without suspending: an abort requested meanwhile ends the wait here.
    if (abort_requested_on(ex)) throw asio::system_error(asio::error::operation_aborted);
    auto select = std::make_shared<SelectState>();
    Registrations regs{sources, {}};
    regs.relays.reserve(sources.size());
    // The readiness check and the registration share the source's lock, so a change made
    // after the check always finds the relay.
    for (std::size_t i = 0; i < sources.size(); ++i) {
      auto relay = std::make_shared<Relay>(select);
      MutexLock lock(SelectAccess::owner(sources[i]).mutex);
      if (SelectAccess::ready_locked(sources[i])) co_return i;
      SelectAccess::list(sources[i]).push(relay);
      regs.relays.push_back(std::move(relay));
    }
    auto remaining = std::chrono::nanoseconds::zero();
    if (clock && deadline) remaining = *deadline - clock->now();
    auto* s = select.get();
    const auto outcome =
        co_await wait_for_notify(select, s->waiter, [s] { return s->ready(); },
                                 clock && deadline ? clock.get() : nullptr, remaining);
    regs.withdraw();
    if (auto i = first_ready(sources)) co_return i;
    if (outcome == WaitOutcome::TimedOut) co_return std::nullopt;
    // Woken by a change that another reader of the source consumed first: wait again.
  }
}

}  // namespace nv::detail
