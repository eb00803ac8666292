#include "util/time/clock.h"

#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace nv {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  asio::awaitable<void> sleep(std::chrono::nanoseconds d) override {
    if (d <= std::chrono::nanoseconds::zero()) co_return;
    // The timer lives on the task's own executor, so an abort of the task (emitted there)
    // cancels the wait at once.
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
    co_await timer.async_wait(asio::use_awaitable);
    // An abort that came while the expiry was already queued: the task does not run on.
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      throw asio::system_error(asio::error::operation_aborted);
    }
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  // Never destroyed: sleeping tasks may still use it while the process exits.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

}  // namespace nv
