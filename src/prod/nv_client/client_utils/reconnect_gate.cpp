#include "prod/nv_client/client_utils/reconnect_gate.h"

#include <fmt/format.h>

#include <algorithm>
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
  if (sent) return ConnectOutcome::Connected;
  const HttpError& error = *sent.error();
  if (error.connect_failed()) return ConnectOutcome::Unconnected;
  // The request, or the handshake that a certificate failed, met a peer at the address.
  const HttpErrorKind kind = error.kind();
  if (kind == HttpErrorKind::Send || kind == HttpErrorKind::Receive ||
      kind == HttpErrorKind::Certificate) {
    return ConnectOutcome::Connected;
  }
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

// One address's state. Calls waiting for it stand in `waiters` in the order they came; the
// first in line times the next probe, so only one call holds a timer for it.
struct ReconnectGates::Address {
  explicit Address(std::string o) : origin(std::move(o)) {}
  const std::string origin;
  Mutex mutex;
  bool down NV_GUARDED_BY(mutex) = false;
  // Moves at every change between up and down: a refusal met by an attempt that began before
  // the address last came back says nothing of it now, and must not take it down again.
  std::uint64_t epoch NV_GUARDED_BY(mutex) = 0;
  SharedHttpError cause NV_GUARDED_BY(mutex);
  SteadyTime down_since NV_GUARDED_BY(mutex){};
  SteadyTime next_probe_at NV_GUARDED_BY(mutex){};
  bool probe_out NV_GUARDED_BY(mutex) = false;
  std::list<Kick> waiters NV_GUARDED_BY(mutex);
  SteadyTime last_line NV_GUARDED_BY(mutex){};
  std::uint64_t failed_since_line NV_GUARDED_BY(mutex) = 0;

  // The first in line, to be woken when the probe's time changes.
  std::optional<Kick> first_waiter() NV_REQUIRES(mutex) {
    if (waiters.empty()) return std::nullopt;
    return waiters.front();
  }
};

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
  return address_->down;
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

void ReconnectGates::Turn::report(ConnectOutcome outcome, const SharedHttpError& error) {
  auto gates = std::move(gates_);
  if (gates) gates->settle(*address_, *this, outcome, error);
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

void ReconnectGates::settle(Address& a, const Turn& turn, ConnectOutcome outcome,
                            const SharedHttpError& error) {
  const SteadyTime now = turn.clock_->now();
  std::vector<Kick> wake;
  std::string line;
  {
    MutexLock lock(a.mutex);
    if (turn.probe_) a.probe_out = false;
    switch (outcome) {
      case ConnectOutcome::Unconnected:
        if (!a.down) {
          if (turn.epoch_ != a.epoch) break;
          a.down = true;
          ++a.epoch;
          a.cause = error;
          a.down_since = now;
          a.next_probe_at = now + probe_interval();
          a.last_line = now;
          a.failed_since_line = 0;
          line = fmt::format(
              "ReconnectGates: {} does not take connections: {}. Its requests wait for it, and "
              "one of them tries it about once a second. client={}",
              a.origin, cause_text(error), owner_);
          break;
        }
        a.cause = error;
        ++a.failed_since_line;
        if (turn.probe_) a.next_probe_at = now + probe_interval();
        if (now - a.last_line >= settings_.reminder_every) {
          line = fmt::format(
              "ReconnectGates: {} still does not take connections after {}: {}. {} requests wait; "
              "{} attempts failed since the last line. client={}",
              a.origin, seconds_text(now - a.down_since), cause_text(error), a.waiters.size(),
              a.failed_since_line, owner_);
          a.last_line = now;
          a.failed_since_line = 0;
        }
        break;
      case ConnectOutcome::Connected:
        // Only the probe speaks for the address while it is down: an answer to an attempt sent
        // before it went down (a reset of a connection the dying service held) does not.
        if (!a.down || !turn.probe_) break;
        a.down = false;
        ++a.epoch;
        a.cause = nullptr;
        line = fmt::format(
            "ReconnectGates: {} takes connections again after {}; {} waiting requests go now. "
            "client={}",
            a.origin, seconds_text(now - a.down_since), a.waiters.size(), owner_);
        wake.assign(a.waiters.begin(), a.waiters.end());
        break;
      case ConnectOutcome::Unknown:
        if (a.down && turn.probe_) a.next_probe_at = now + probe_interval();
        break;
    }
    // A probe that did not bring the address back hands the next one to the first in line.
    if (turn.probe_ && a.down) {
      if (auto first = a.first_waiter()) wake.push_back(*first);
    }
  }
  for (const Kick& k : wake) k.kick();
  if (!line.empty()) NV_LOG_WARN(kTarget, "{}", line);
}

// ---- Passing -------------------------------------------------------------------------------

namespace {

// A call's place in an address's line; it leaves the line when destroyed, also when its task
// is aborted while it waits, and wakes the call behind it if it was first.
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
    }
    place.reset();
    if (next) next->kick();
  }
  ~Waiting() { leave(); }
};

enum class Step : std::uint8_t { Go, Probe, Wait, Held };

struct Look {
  Step step = Step::Wait;
  std::uint64_t epoch = 0;
  SteadyTime wake_at{};
  SharedHttpError cause;
};

// One look at the address, for a call that may already stand in its line.
Look look(ReconnectGates::Address& a, Waiting& waiting, SteadyTime now, SteadyTime until) {
  MutexLock lock(a.mutex);
  Look l;
  l.epoch = a.epoch;
  if (!a.down) {
    l.step = Step::Go;
    return l;
  }
  const bool first = waiting.place ? *waiting.place == a.waiters.begin() : a.waiters.empty();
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
  if (!waiting.place) {
    if (!waiting.kick) waiting.kick.emplace();
    waiting.place = a.waiters.insert(a.waiters.end(), *waiting.kick);
  }
  l.wake_at = until;
  if (first && !a.probe_out) l.wake_at = std::min(until, a.next_probe_at);
  return l;
}

}  // namespace

std::optional<ReconnectGates::Turn> ReconnectGates::Gate::try_pass(
    const std::shared_ptr<Clock>& clock) const {
  Waiting none{address_, std::nullopt, std::nullopt};
  const Look l = look(*address_, none, clock->now(), SteadyTime::min());
  if (l.step != Step::Go && l.step != Step::Probe) return std::nullopt;
  return Turn(gates_, address_, clock, l.step == Step::Probe, l.epoch);
}

asio::awaitable<ReconnectGates::Passage> ReconnectGates::Gate::pass(
    std::shared_ptr<Clock> clock, std::optional<Kick> wind_down,
    std::chrono::steady_clock::time_point until, OnDue on_due) const {
  return pass_call(gates_, address_, std::move(clock), std::move(wind_down), until,
                   std::move(on_due));
}

asio::awaitable<ReconnectGates::Passage> ReconnectGates::pass_call(
    std::shared_ptr<ReconnectGates> self, Address* a, std::shared_ptr<Clock> clock,
    std::optional<Kick> wind_down, std::chrono::steady_clock::time_point until, OnDue on_due) {
  Waiting waiting{a, std::nullopt, std::nullopt};
  for (;;) {
    const Look l = look(*a, waiting, clock->now(), until);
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
    if (wind_down) {
      co_await wait_any_until(clock, l.wake_at, wind_down->when_ready(),
                              waiting.kick->when_ready());
      if (wind_down->pending()) {
        waiting.leave();
        co_return Passage{std::nullopt, true, l.cause};
      }
    } else {
      co_await wait_any_until(clock, l.wake_at, waiting.kick->when_ready());
    }
    waiting.kick->take();
  }
}

}  // namespace nv
