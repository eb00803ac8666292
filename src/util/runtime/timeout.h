// A time limit around any awaitable, measured on an injected Clock:
//
//   auto r = co_await with_timeout(clock, 30s, client->status(request));
//   if (!r) co_return std::unexpected(IngestError::non_fatal(std::string(r.error().message())));
//   auto status = std::move(*r);
//
// The operation runs in the calling task (as a child on the same strand); when the limit passes
// first it is cancelled (aborted at its await) and the result is DeadlineElapsed, whose text is
// "deadline has elapsed". A value the operation produced before its cancellation took effect is
// returned, never dropped. An abort of the calling task aborts both and propagates. The clock is
// shared by the wait; nothing else needs to outlive it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/runtime/select.h"
#include "util/time/clock.h"

namespace nv {

// The text of a time limit that passed.
inline constexpr std::string_view kDeadlineElapsedMessage = "deadline has elapsed";

// Why a timed operation gave no result: its time limit passed first.
struct DeadlineElapsed {
  std::string_view message() const noexcept { return kDeadlineElapsedMessage; }
  friend bool operator==(DeadlineElapsed, DeadlineElapsed) = default;
};

// The result of an operation under a time limit.
template <typename T>
using Timed = std::expected<T, DeadlineElapsed>;

namespace detail {

template <typename T>
using TimedSlot = std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>;

// Runs `op` and stores its value in an optional (the group needs default-constructible results).
template <typename T>
asio::awaitable<TimedSlot<T>> timed_operation(asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return TimedSlot<T>(std::in_place);
  } else {
    co_return TimedSlot<T>(co_await std::move(op));
  }
}

inline asio::awaitable<void> timed_sleep(std::shared_ptr<Clock> clock,
                                         std::chrono::nanoseconds limit) {
  co_await clock->sleep(limit);
}

// Ends once `limit` has passed on `clock` (none: never) or `stop` is ready.
inline asio::awaitable<void> sleep_or_stop(std::shared_ptr<Clock> clock,
                                           std::optional<std::chrono::nanoseconds> limit,
                                           Readiness stop) {
  if (limit) {
    (void)co_await wait_any_for(std::move(clock), *limit, std::move(stop));
  } else {
    (void)co_await wait_any(std::move(stop));
  }
}

// Runs `op` until `end` ends first, which cancels it.
template <typename T>
asio::awaitable<Timed<T>> run_until(asio::awaitable<T> op, asio::awaitable<void> end) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, value, end_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, timed_operation<T>(std::move(op)), asio::experimental::deferred),
          asio::co_spawn(ex, std::move(end), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (value) {
    if constexpr (std::is_void_v<T>) {
      co_return Timed<T>{};
    } else {
      co_return Timed<T>(std::move(*value));
    }
  }
  // The end came normally and the operation did not deliver.
  if (order[0] == 1 && !end_error) co_return std::unexpected(DeadlineElapsed{});
  std::rethrow_exception(op_error ? op_error : end_error);
}

}  // namespace detail

// Runs `op` with a time limit of `limit` on `clock` (at once DeadlineElapsed when `limit` <= 0
// and the operation does not finish in its first step).
template <typename T>
asio::awaitable<Timed<T>> with_timeout(std::shared_ptr<Clock> clock, std::chrono::nanoseconds limit,
                                       asio::awaitable<T> op) {
  return detail::run_until(std::move(op), detail::timed_sleep(std::move(clock), limit));
}

// As with_timeout(), but `op` is also cancelled, with DeadlineElapsed, once `stop` is ready (a
// Kick or another source of wait_any()); without a limit only `stop` ends it.
template <typename T>
asio::awaitable<Timed<T>> with_timeout_or_stop(std::shared_ptr<Clock> clock,
                                               std::optional<std::chrono::nanoseconds> limit,
                                               Readiness stop, asio::awaitable<T> op) {
  return detail::run_until(std::move(op),
                           detail::sleep_or_stop(std::move(clock), limit, std::move(stop)));
}

// As with_timeout(), with the limit given as a point in `clock`'s time.
template <typename T>
asio::awaitable<Timed<T>> with_deadline(std::shared_ptr<Clock> clock,
                                        std::chrono::steady_clock::time_point deadline,
                                        asio::awaitable<T> op) {
  const auto limit = deadline - clock->now();
  return with_timeout(std::move(clock), limit, std::move(op));
}

}  // namespace nv
