#include "util/time/manual_clock.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "util/numeric/saturating.h"
#include "util/sync/mutex.h"

namespace nv {

// One suspended sleep. Shared by the sleeper list (while linked), its cancellation handler and
// its queued completion.
struct ManualClockSleeper {
  virtual ~ManualClockSleeper() = default;
  // Ends the sleep on the sleeper's own executor; once, after it was unlinked.
  virtual void wake(std::error_code ec) = 0;
  bool linked = false;
  std::multimap<std::int64_t, std::shared_ptr<ManualClockSleeper>>::iterator pos;
};

struct ManualClock::Shared {
  mutable Mutex mutex;
  std::chrono::steady_clock::time_point now NV_GUARDED_BY(mutex){std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall NV_GUARDED_BY(mutex);
  // Keyed by deadline (steady nanoseconds); equal deadlines wake in arrival order.
  std::multimap<std::int64_t, std::shared_ptr<ManualClockSleeper>> sleepers NV_GUARDED_BY(mutex);
  mutable std::condition_variable sleepers_changed;

  std::int64_t now_ns() const NV_REQUIRES(mutex) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  }
  // Unlinks `s` if still linked and hands back the list's reference to it; null when another
  // path unlinked it first.
  std::shared_ptr<ManualClockSleeper> unlink(ManualClockSleeper& s) NV_REQUIRES(mutex) {
    if (!s.linked) return nullptr;
    s.linked = false;
    auto owned = std::move(s.pos->second);
    sleepers.erase(s.pos);
    sleepers_changed.notify_all();
    return owned;
  }
};

namespace {

template <typename Handler>
class SleepOp final : public ManualClockSleeper,
                      public std::enable_shared_from_this<SleepOp<Handler>> {
 public:
  explicit SleepOp(Handler handler)
      : handler_(std::move(handler)),
        executor_(asio::get_associated_executor(handler_)),
        slot_(asio::get_associated_cancellation_slot(handler_)) {}

  void wake(std::error_code ec) override {
    asio::post(executor_, [self = this->shared_from_this(), ec]() mutable { self->finish(ec); });
  }

  // Lets an abort of the sleeping task end the sleep. Runs on the sleeper's executor, where its
  // completion is delivered too, so arming after linking cannot race with that completion.
  void arm_cancel(std::shared_ptr<ManualClock::Shared> shared) {
    if (!slot_.is_connected()) return;
    slot_.template emplace<Cancel>(Cancel{std::move(shared), this});
  }

 private:
  struct Cancel {
    std::shared_ptr<ManualClock::Shared> shared;
    SleepOp* op;  // alive while linked or while its completion is queued (which clears this)
    void operator()(asio::cancellation_type) const {
      std::shared_ptr<ManualClockSleeper> hit;
      {
        MutexLock lock(shared->mutex);
        hit = shared->unlink(*op);
      }
      if (hit) hit->wake(asio::error::operation_aborted);
    }
  };

  void finish(std::error_code ec) {
    if (slot_.is_connected()) slot_.clear();
    auto handler = std::move(handler_);
    std::move(handler)(ec);
  }

  Handler handler_;
  asio::associated_executor_t<Handler> executor_;
  asio::cancellation_slot slot_;
};

}  // namespace

ManualClock::ManualClock(std::chrono::system_clock::time_point wall_start)
    : shared_(std::make_shared<Shared>()) {
  shared_->wall = wall_start;
}

ManualClock::~ManualClock() = default;

std::chrono::system_clock::time_point ManualClock::default_wall_start() {
  return std::chrono::sys_days{std::chrono::year{2024} / 1 / 1};
}

std::chrono::steady_clock::time_point ManualClock::now() const {
  MutexLock lock(shared_->mutex);
  return shared_->now;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  MutexLock lock(shared_->mutex);
  return shared_->wall;
}

asio::awaitable<void> ManualClock::sleep(std::chrono::nanoseconds d) {
  // Keeps its own reference: the frame must not touch `this` once suspended.
  auto shared = shared_;
  if (d <= std::chrono::nanoseconds::zero()) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
      [&shared, d](auto handler) {
        auto op = std::make_shared<SleepOp<decltype(handler)>>(std::move(handler));
        bool linked = false;
        {
          MutexLock lock(shared->mutex);
          const std::int64_t deadline = saturating_add<std::int64_t>(shared->now_ns(), d.count());
          if (shared->now_ns() < deadline) {
            op->pos = shared->sleepers.emplace(deadline, op);
            op->linked = linked = true;
            shared->sleepers_changed.notify_all();
          }
        }
        if (!linked) {
          op->wake({});
          return;
        }
        op->arm_cancel(shared);
      },
      asio::use_awaitable);
  // The task was aborted while this wake-up was already queued: it does not run on.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::vector<std::shared_ptr<ManualClockSleeper>> woken;
  {
    MutexLock lock(shared_->mutex);
    shared_->now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    shared_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    const std::int64_t now = shared_->now_ns();
    while (!shared_->sleepers.empty() && shared_->sleepers.begin()->first <= now) {
      woken.push_back(shared_->unlink(*shared_->sleepers.begin()->second));
    }
  }
  // Earliest deadline first.
  for (auto& s : woken) s->wake({});
}

std::size_t ManualClock::pending_sleepers() const {
  MutexLock lock(shared_->mutex);
  return shared_->sleepers.size();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout) const {
  UniqueLock lock(shared_->mutex);
  return shared_->sleepers_changed.wait_for(lock.native(), real_timeout,
                                            [&]() NV_REQUIRES(shared_->mutex) {
                                              return shared_->sleepers.size() >= n;
                                            });
}

}  // namespace nv
