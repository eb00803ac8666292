#include "prod/nv_client/client_utils/reconnect_gate.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <list>
#include <utility>
#include <vector>

#include "prod/nv_client/client_utils/retry_policy.h"
#include "util/log/log.h"
#include "util/runtime/select.h"
#include "util/text/ascii.h"
#include "util/text/escape.h"
#include "util/time/duration_text.h"

namespace nv {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::string_view kTarget = "core::prod::nv_client::client_utils";

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_to_lower);
  return out;
}

// Whole seconds and tenths: a down period reads "12.3s", not "12.345678912s".
std::string seconds_text(std::chrono::nanoseconds d) {
  return format_duration_short(std::chrono::duration_cast<std::chrono::milliseconds>(d) / 100 *
                               100);
}

std::string cause_text(const SharedHttpError& cause) {
  return cause ? escape_for_log(cause->message()) : std::string("no answer");
}

}  // namespace

ConnectOutcome connect_outcome(const HttpResult& sent) {
  if (sent) return ConnectOutcome::Answered;
  const HttpError& error = *sent.error();
  if (error.connect_failed()) return ConnectOutcome::Unconnected;
  const HttpErrorKind kind = error.kind();
  // A peer whose certificate failed verification is there, and answers every attempt so.
  if (kind == HttpErrorKind::Certificate) return ConnectOutcome::Answered;
  // The connection was made, and ended before the head of an answer came: an answer whose head
  // came is a response, its body's failure aside.
  if (kind == HttpErrorKind::Send || kind == HttpErrorKind::Receive) return ConnectOutcome::Dropped;
  // A connect that timed out may have met a listen queue that was full (a busy service) as well
  // as no service at all; a cancelled or unformed transfer met nothing.
  return ConnectOutcome::Unknown;
}

std::string service_address(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return lowered(url);
  const std::string scheme = lowered(url.substr(0, sep));
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  const std::size_t colon = authority.rfind(':');
  const std::size_t bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return fmt::format("{}://{}:{}", scheme, lowered(host), port);
}

// How an address stands. Down: only the probe goes. Reopening: it came back while calls waited,
// and they go at a growing pace (the line is never empty then: the last call to leave it makes
// the address Up).
enum class AddressState : std::uint8_t { Up, Down, Reopening };

// One address's state. Calls waiting for it stand in `waiters` in the order they came; the
// first in line times the next probe, or the next step of the pace, so only one call holds a
// timer for it.
struct ReconnectGates::Address {
  explicit Address(std::string o) : origin(std::move(o)) {}
  const std::string origin;
  Mutex mutex;
  AddressState state NV_GUARDED_BY(mutex) = AddressState::Up;
  // Moves at every change between down and not down: a failure met by an attempt that began
  // before the address last went down or came back says nothing of it now.
  std::uint64_t epoch NV_GUARDED_BY(mutex) = 0;
  SharedHttpError cause NV_GUARDED_BY(mutex);
  SteadyTime down_since NV_GUARDED_BY(mutex){};
  SteadyTime next_probe_at NV_GUARDED_BY(mutex){};
  bool probe_out NV_GUARDED_BY(mutex) = false;
  // Reopening: when it came back, and how many waiting calls went since.
  SteadyTime reopened_at NV_GUARDED_BY(mutex){};
  std::uint64_t released NV_GUARDED_BY(mutex) = 0;
  // Not down: attempts of this epoch dropped without an answer since its last answer.
  std::uint32_t drops_in_a_row NV_GUARDED_BY(mutex) = 0;
  // Every answer the address gave, at any time; calls resting after a drop wait for it to grow.
  std::uint64_t answers NV_GUARDED_BY(mutex) = 0;
  std::list<Kick> waiters NV_GUARDED_BY(mutex);
  // Calls resting after a drop, woken by the next answer.
  std::list<Kick> resting NV_GUARDED_BY(mutex);
  SteadyTime last_line NV_GUARDED_BY(mutex){};
  std::uint64_t failed_since_line NV_GUARDED_BY(mutex) = 0;

  bool down() const NV_REQUIRES(mutex) { return state == AddressState::Down; }

  // The first in line, to be woken when the probe's time or the pace changes.
  std::optional<Kick> first_waiter() NV_REQUIRES(mutex) {
    if (waiters.empty()) return std::nullopt;
    return waiters.front();
  }
};

namespace {

// How the address fails, for the log lines: by what its last attempt met.
std::string_view failing_text(const SharedHttpError& cause) {
  return !cause || cause->connect_failed() ? "does not take connections"
                                           : "closes its connections without an answer";
}

// The pace of a reopening address at `now`: how many waiting calls it has let go by then, at
// most (the burst, doubled at every step since it came back), and when that allowance grows next.
struct ReopenPace {
  std::uint64_t allowance = 0;
  SteadyTime next_step{};
};

ReopenPace reopen_pace(const ReconnectGates::Settings& settings, SteadyTime reopened_at,
                       SteadyTime now) {
  const auto step = std::max(settings.reopen_step, std::chrono::nanoseconds(1));
  const auto steps = std::max<std::int64_t>(0, (now - reopened_at) / step);
  const std::uint64_t burst = std::max<std::uint64_t>(1, settings.reopen_burst);
  ReopenPace pace;
  pace.allowance = steps >= 40 ? std::numeric_limits<std::uint64_t>::max() : burst << steps;
  pace.next_step = reopened_at + (steps + 1) * step;
  return pace;
}

}  // namespace

std::shared_ptr<ReconnectGates> ReconnectGates::create(std::string owner, Settings settings) {
  return std::make_shared<ReconnectGates>(Token{}, std::move(owner), settings);
}

ReconnectGates::ReconnectGates(Token, std::string owner, Settings settings)
    : owner_(std::move(owner)), settings_(settings) {}

ReconnectGates::Gate ReconnectGates::gate(std::string_view url) {
  std::string address = service_address(url);
  MutexLock lock(mutex_);
  auto it = addresses_.find(address);
  if (it == addresses_.end()) {
    auto slot = std::make_unique<Address>(address);
    it = addresses_.emplace(std::move(address), std::move(slot)).first;
  }
  return Gate(shared_from_this(), it->second.get());
}

bool ReconnectGates::Gate::is_down() const {
  MutexLock lock(address_->mutex);
  return address_->down();
}

const std::string& ReconnectGates::Gate::address() const { return address_->origin; }

std::chrono::nanoseconds ReconnectGates::probe_interval() const {
  const double u = static_cast<double>(thread_random() >> 8) / 16777216.0;  // [0, 1)
  const double factor = 1.0 - settings_.probe_jitter + 2.0 * settings_.probe_jitter * u;
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(settings_.probe_interval.count()) * factor));
}

// ---- Turns ---------------------------------------------------------------------------------

ReconnectGates::Turn::Turn(std::shared_ptr<ReconnectGates> gates, Address* address,
                           std::shared_ptr<Clock> clock, bool probe, std::uint64_t epoch)
    : gates_(std::move(gates)),
      address_(address),
      clock_(std::move(clock)),
      probe_(probe),
      epoch_(epoch) {}

ReconnectGates::Turn::Turn(Turn&& other) noexcept
    : gates_(std::move(other.gates_)),
      address_(other.address_),
      clock_(std::move(other.clock_)),
      probe_(other.probe_),
      epoch_(other.epoch_) {}

ReconnectGates::Turn& ReconnectGates::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    gates_ = std::move(other.gates_);
    address_ = other.address_;
    clock_ = std::move(other.clock_);
    probe_ = other.probe_;
    epoch_ = other.epoch_;
  }
  return *this;
}

ReconnectGates::Turn::~Turn() { release(); }

void ReconnectGates::Turn::release() {
  auto gates = std::move(gates_);
  if (gates && probe_) gates->give_back(*address_);
}

ReconnectGates::Reported ReconnectGates::Turn::report(ConnectOutcome outcome,
                                                      const SharedHttpError& error) {
  auto gates = std::move(gates_);
  if (!gates) return {};
  return gates->settle(*address_, *this, outcome, error);
}

void ReconnectGates::give_back(Address& a) {
  std::optional<Kick> first;
  {
    MutexLock lock(a.mutex);
    a.probe_out = false;
    first = a.first_waiter();
  }
  if (first) first->kick();
}

ReconnectGates::Reported ReconnectGates::settle(Address& a, const Turn& turn,
                                                ConnectOutcome outcome,
                                                const SharedHttpError& error) {
  const SteadyTime now = turn.clock_->now();
  std::vector<Kick> wake;
  std::string line;
  Reported reported;
  {
    MutexLock lock(a.mutex);
    if (turn.probe_) a.probe_out = false;
    switch (outcome) {
      case ConnectOutcome::Unconnected:
      case ConnectOutcome::Dropped:
        if (!a.down()) {
          if (turn.epoch_ != a.epoch) break;
          if (outcome == ConnectOutcome::Dropped &&
              ++a.drops_in_a_row < settings_.drops_to_go_down) {
            break;
          }
          // Calls that a reopening let wait look again: once the address is down, their
          // back-offs ending ask their policies whether they wait on.
          if (a.state == AddressState::Reopening) {
            wake.insert(wake.end(), a.waiters.begin(), a.waiters.end());
          }
          a.state = AddressState::Down;
          ++a.epoch;
          a.cause = error;
          a.down_since = now;
          a.next_probe_at = now + probe_interval();
          a.drops_in_a_row = 0;
          a.last_line = now;
          a.failed_since_line = 0;
          line = fmt::format(
              "ReconnectGates: {} {}: {}. Its requests wait for it, and one of them tries it "
              "about once a second. client={}",
              a.origin, failing_text(error), cause_text(error), owner_);
          break;
        }
        a.cause = error;
        ++a.failed_since_line;
        if (turn.probe_) a.next_probe_at = now + probe_interval();
        if (now - a.last_line >= settings_.reminder_every) {
          line = fmt::format(
              "ReconnectGates: {} still {} after {}: {}. {} requests wait; {} attempts failed "
              "since the last line. client={}",
              a.origin, failing_text(error), seconds_text(now - a.down_since), cause_text(error),
              a.waiters.size(), a.failed_since_line, owner_);
          a.last_line = now;
          a.failed_since_line = 0;
        }
        break;
      case ConnectOutcome::Answered:
        ++a.answers;
        wake.insert(wake.end(), a.resting.begin(), a.resting.end());
        if (!a.down()) {
          if (turn.epoch_ == a.epoch) a.drops_in_a_row = 0;
          break;
        }
        // Only the probe speaks for the address while it is down: an answer to an attempt sent
        // before it went down does not.
        if (!turn.probe_) break;
        ++a.epoch;
        a.cause = nullptr;
        line = fmt::format(
            "ReconnectGates: {} answers again after {}; {} waiting requests go, {} at first and "
            "twice as many every {}. client={}",
            a.origin, seconds_text(now - a.down_since), a.waiters.size(),
            std::max<std::size_t>(1, settings_.reopen_burst),
            format_duration_short(settings_.reopen_step), owner_);
        if (a.waiters.empty()) {
          a.state = AddressState::Up;
          break;
        }
        a.state = AddressState::Reopening;
        a.reopened_at = now;
        a.released = 0;
        // The first in line goes and wakes the next while the pace allows.
        wake.push_back(a.waiters.front());
        break;
      case ConnectOutcome::Unknown:
        if (a.down() && turn.probe_) a.next_probe_at = now + probe_interval();
        break;
    }
    // A probe that did not bring the address back hands the next one to the first in line.
    if (turn.probe_ && a.down()) {
      if (auto first = a.first_waiter()) wake.push_back(*first);
    }
    reported = Reported{a.down(), a.answers};
  }
  for (const Kick& k : wake) k.kick();
  if (!line.empty()) NV_LOG_WARN(kTarget, "{}", line);
  return reported;
}

// ---- Passing -------------------------------------------------------------------------------

namespace {

// A call's place in an address's line; it leaves the line when destroyed, also when its task
// is aborted while it waits, and wakes the call behind it if it was first. The last call to
// leave the line of a reopening address makes it up.
struct Waiting {
  ReconnectGates::Address* address;
  std::optional<Kick> kick;  // made when the call joins the line
  std::optional<std::list<Kick>::iterator> place;

  void leave() {
    if (!place) return;
    std::optional<Kick> next;
    {
      MutexLock lock(address->mutex);
      const bool first = *place == address->waiters.begin();
      address->waiters.erase(*place);
      if (first) next = address->first_waiter();
      if (address->waiters.empty() && address->state == AddressState::Reopening) {
        address->state = AddressState::Up;
      }
    }
    place.reset();
    if (next) next->kick();
  }
  ~Waiting() { leave(); }
};

// A call's place among those resting after a drop.
struct Resting {
  ReconnectGates::Address* address;
  Kick kick;
  std::optional<std::list<Kick>::iterator> place;

  void leave() {
    if (!place) return;
    MutexLock lock(address->mutex);
    address->resting.erase(*place);
    place.reset();
  }
  ~Resting() { leave(); }
};

enum class Step : std::uint8_t { Go, Probe, Wait, Held };

struct Look {
  Step step = Step::Wait;
  std::uint64_t epoch = 0;
  // Wait: when to look again without a kick (none: only a kick).
  std::optional<SteadyTime> wake_at;
  SharedHttpError cause;
};

// One look at the address, for a call that may already stand in its line. A call that may wait
// joins the line when it does.
Look look(ReconnectGates::Address& a, const ReconnectGates::Settings& settings, Waiting& waiting,
          SteadyTime now, SteadyTime until, bool may_wait) {
  MutexLock lock(a.mutex);
  Look l;
  l.epoch = a.epoch;
  const bool first = waiting.place ? *waiting.place == a.waiters.begin() : a.waiters.empty();
  switch (a.state) {
    case AddressState::Up:
      l.step = Step::Go;
      return l;
    case AddressState::Reopening:
      if (first) {
        const ReopenPace pace = reopen_pace(settings, a.reopened_at, now);
        if (a.released < pace.allowance) {
          ++a.released;
          l.step = Step::Go;
          return l;
        }
        l.wake_at = pace.next_step;
      }
      break;
    case AddressState::Down:
      if (first && !a.probe_out && now >= a.next_probe_at) {
        a.probe_out = true;
        l.step = Step::Probe;
        return l;
      }
      l.cause = a.cause;
      if (now >= until) {
        l.step = Step::Held;
        return l;
      }
      l.wake_at = until;
      if (first && !a.probe_out) l.wake_at = std::min(until, a.next_probe_at);
      break;
  }
  if (may_wait && !waiting.place) {
    if (!waiting.kick) waiting.kick.emplace();
    waiting.place = a.waiters.insert(a.waiters.end(), *waiting.kick);
  }
  return l;
}

}  // namespace

std::optional<ReconnectGates::Turn> ReconnectGates::Gate::try_pass(
    const std::shared_ptr<Clock>& clock) const {
  Waiting none{address_, std::nullopt, std::nullopt};
  const Look l = look(*address_, gates_->settings_, none, clock->now(), SteadyTime::min(), false);
  if (l.step != Step::Go && l.step != Step::Probe) return std::nullopt;
  return Turn(gates_, address_, clock, l.step == Step::Probe, l.epoch);
}

asio::awaitable<ReconnectGates::Passage> ReconnectGates::Gate::pass(
    std::shared_ptr<Clock> clock, std::optional<Kick> wind_down,
    std::chrono::steady_clock::time_point until, OnDue on_due) const {
  return pass_call(gates_, address_, std::move(clock), std::move(wind_down), until,
                   std::move(on_due));
}

asio::awaitable<bool> ReconnectGates::Gate::rest(std::shared_ptr<Clock> clock,
                                                 std::optional<Kick> wind_down,
                                                 std::chrono::steady_clock::time_point until,
                                                 std::uint64_t answers) const {
  return rest_call(gates_, address_, std::move(clock), std::move(wind_down), until, answers);
}

namespace {

// Waits for `kick`, `wind_down` or (when given) the time `wake_at`; true when wound down.
asio::awaitable<bool> wait_for(const std::shared_ptr<Clock>& clock,
                               std::optional<SteadyTime> wake_at, const Kick& kick,
                               const std::optional<Kick>& wind_down) {
  if (wind_down) {
    if (wake_at) {
      co_await wait_any_until(clock, *wake_at, wind_down->when_ready(), kick.when_ready());
    } else {
      co_await wait_any(wind_down->when_ready(), kick.when_ready());
    }
    if (wind_down->pending()) co_return true;
  } else if (wake_at) {
    co_await wait_any_until(clock, *wake_at, kick.when_ready());
  } else {
    co_await wait_any(kick.when_ready());
  }
  kick.take();
  co_return false;
}

}  // namespace

asio::awaitable<ReconnectGates::Passage> ReconnectGates::pass_call(
    std::shared_ptr<ReconnectGates> self, Address* a, std::shared_ptr<Clock> clock,
    std::optional<Kick> wind_down, std::chrono::steady_clock::time_point until, OnDue on_due) {
  Waiting waiting{a, std::nullopt, std::nullopt};
  for (;;) {
    const Look l = look(*a, self->settings_, waiting, clock->now(), until, true);
    switch (l.step) {
      case Step::Go:
      case Step::Probe:
        waiting.leave();
        co_return Passage{Turn(self, a, clock, l.step == Step::Probe, l.epoch), false, nullptr};
      case Step::Held: {
        std::optional<SteadyTime> next;
        if (on_due) next = on_due(l.cause);
        if (next) {
          // Never sooner than the address is probed: nothing can change for the call before,
          // and a policy that would resend at once must not turn the wait into a busy loop.
          until = std::max(*next, clock->now() + self->settings_.probe_interval);
          continue;
        }
        waiting.leave();
        co_return Passage{std::nullopt, false, l.cause};
      }
      case Step::Wait:
        break;
    }
    if (co_await wait_for(clock, l.wake_at, *waiting.kick, wind_down)) {
      waiting.leave();
      co_return Passage{std::nullopt, true, l.cause};
    }
  }
}

asio::awaitable<bool> ReconnectGates::rest_call(std::shared_ptr<ReconnectGates> self, Address* a,
                                                std::shared_ptr<Clock> clock,
                                                std::optional<Kick> wind_down,
                                                std::chrono::steady_clock::time_point until,
                                                std::uint64_t answers) {
  const SteadyTime soonest = clock->now() + self->settings_.probe_interval;
  Resting resting{a, Kick(), std::nullopt};
  for (;;) {
    const SteadyTime now = clock->now();
    if (now >= until) co_return true;
    bool answered = false;
    {
      MutexLock lock(a->mutex);
      answered = a->answers > answers;
      if (!answered && !resting.place) {
        resting.place = a->resting.insert(a->resting.end(), resting.kick);
      }
    }
    std::optional<SteadyTime> wake_at = until;
    if (answered) {
      resting.leave();
      if (now >= soonest) co_return true;
      wake_at = std::min(until, soonest);
    }
    if (co_await wait_for(clock, wake_at, resting.kick, wind_down)) co_return false;
  }
}

}  // namespace nv
