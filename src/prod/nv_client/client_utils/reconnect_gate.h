// Where the calls of one client meet a service address that cannot be connected (the connection
// is refused, the name does not resolve, the TLS handshake is reset) or that drops every
// connection without an answer: instead of each call knocking on its own schedule, they wait
// here, and one attempt at a time, about once a second, probes the address. The probe is one
// waiting call's own attempt: refused, it sent nothing; answered, its request was due anyway.
// When a probe is answered, the waiting calls go at a pace that doubles every quarter second
// while none fails, so that an address that answers for a moment between refusals never meets
// them all at once. A call whose attempt was dropped while the address stayed up rests its
// back-off here, and goes sooner once the address answers again.
//
// One ReconnectGates per HTTP client, so per ingest client, shared by every call made through
// send_with_retry; any task may call it, any number at once. It runs no task of its own: waiting
// calls keep the time themselves (the first in line waits for the probe's time or the next step
// of the pace), so nothing needs stopping. It lives as long as its last holder: the HTTP client
// and the calls in flight.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "prod/nv_client/client_utils/http_client.h"
#include "util/runtime/kick.h"
#include "util/sync/mutex.h"
#include "util/time/clock.h"

namespace nv {

// What one attempt learnt of its service address.
enum class ConnectOutcome : std::uint8_t {
  // An answer of any status came, or the peer's certificate was refused: a peer is there and
  // speaks.
  Answered,
  // A connection was made and then closed or reset before any answer came (its request may have
  // gone out): alone, a passing fault; several in a row, an address that takes no requests.
  Dropped,
  Unconnected,  // refused, not resolved, a handshake reset or cut short: nothing was sent
  Unknown,      // nothing (a connect that timed out, a transfer cancelled or never formed)
};

// The outcome of a transfer as the gate reads it.
ConnectOutcome connect_outcome(const HttpResult& sent);

// "scheme://host:port" of an absolute http(s) URL, scheme and host in lower case, the port
// always given (the scheme's default when the URL has none). The gate of each address is kept
// under this text.
std::string service_address(std::string_view url);

class ReconnectGates : public std::enable_shared_from_this<ReconnectGates> {
  struct Token {};

 public:
  struct Settings {
    // The time between two probes of an address that is down, each stretched or shrunk at
    // random by up to `probe_jitter` of it, so that the clients of many processes that met one
    // outage do not knock in step.
    std::chrono::nanoseconds probe_interval{std::chrono::seconds(1)};
    double probe_jitter = 0.25;
    // While an address stays down, its failed attempts are summed up in a warning this often.
    std::chrono::nanoseconds reminder_every{std::chrono::seconds(60)};
    // When an address comes back, `reopen_burst` of the calls waiting for it go at once, and
    // twice as many in all every `reopen_step` after, until every one has gone or an attempt
    // fails: 200 waiting calls go within 1.75 s, and an address that answered only for a moment
    // meets a few of them.
    std::size_t reopen_burst = 2;
    std::chrono::nanoseconds reopen_step{std::chrono::milliseconds(250)};
    // Attempts dropped without an answer, in a row with no answer between them, that take an
    // address down: one drop is a connection that died, several an address that takes none.
    std::uint32_t drops_to_go_down = 3;
  };

  // `owner` names the client in the log lines (its identifier).
  static std::shared_ptr<ReconnectGates> create(std::string owner, Settings settings);
  static std::shared_ptr<ReconnectGates> create(std::string owner) {
    return create(std::move(owner), Settings{});
  }
  ReconnectGates(Token, std::string owner, Settings settings);
  ReconnectGates(const ReconnectGates&) = delete;
  ReconnectGates& operator=(const ReconnectGates&) = delete;

  struct Address;

  // What a call learns as it reports its attempt.
  struct Reported {
    // The address is down: the call's next attempt waits at the gate.
    bool down = false;
    // The answers the address had given: what rest() waits to see grow.
    std::uint64_t answers = 0;
  };

  // The right to send one attempt to an address. Its outcome goes back through report(); a
  // turn dropped without a report (the call failed before sending, or was aborted) gives the
  // probe to the next in line.
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&& other) noexcept;
    ~Turn();
    // Whether this attempt probes an address that is down.
    bool probe() const { return probe_; }
    // What the attempt met, with the transport's error when it failed without an answer. A
    // refusal of an address that was up takes it down, and so do drops in a row; a probe that
    // is answered brings it back.
    Reported report(ConnectOutcome outcome, const SharedHttpError& error);

   private:
    friend class ReconnectGates;
    Turn(std::shared_ptr<ReconnectGates> gates, Address* address, std::shared_ptr<Clock> clock,
         bool probe, std::uint64_t epoch);
    void release();

    std::shared_ptr<ReconnectGates> gates_;  // null once reported or moved from
    Address* address_ = nullptr;
    std::shared_ptr<Clock> clock_;
    bool probe_ = false;
    std::uint64_t epoch_ = 0;
  };

  // The end of a pass: a turn, or none when the call gave up while held or was wound down.
  struct Passage {
    std::optional<Turn> turn;
    bool wound_down = false;
    // Without a turn: what the last attempt to the address met.
    SharedHttpError cause;
  };

  // Asked, without any lock held, when a held call's time comes (its back-off ended with the
  // address still down), with what the address's last attempt met: the next such time, or none
  // when the call gives up.
  using OnDue =
      std::function<std::optional<std::chrono::steady_clock::time_point>(const SharedHttpError&)>;

  // The gate of one address, as a call holds it for all its attempts. Copyable.
  class Gate {
   public:
    // A turn at once: while the address is up and no call waits for it, or when it is down and
    // its probe is due with no call waiting before this one. Never waits.
    std::optional<Turn> try_pass(const std::shared_ptr<Clock>& clock) const;
    // Lets a call's attempt go: at once as try_pass(), else when the address has come back and
    // the pace lets the call go (in the order the calls came), or when the probe turn comes to
    // it. While the address is down, at `until` of `clock` (at once when it has passed) and at
    // each time it then names, `on_due` decides whether the call waits on; the call keeps its
    // place in line meanwhile. Ends without a turn when `on_due` gives up or `wind_down` is
    // kicked; the call leaves the line however the pass ends.
    asio::awaitable<Passage> pass(std::shared_ptr<Clock> clock, std::optional<Kick> wind_down,
                                  std::chrono::steady_clock::time_point until, OnDue on_due) const;
    // The back-off of a call whose attempt was dropped while the address stayed up: ends at
    // `until`, or sooner once the address has answered any attempt after the drop (it has
    // given more than `answers` answers, as report() told) and a probe interval has passed, so
    // that a call neither sleeps a long back-off while the address answers again nor resends
    // in a loop a request that a healthy address drops. False when `wind_down` was kicked.
    asio::awaitable<bool> rest(std::shared_ptr<Clock> clock, std::optional<Kick> wind_down,
                               std::chrono::steady_clock::time_point until,
                               std::uint64_t answers) const;
    bool is_down() const;
    // "scheme://host:port".
    const std::string& address() const;

   private:
    friend class ReconnectGates;
    Gate(std::shared_ptr<ReconnectGates> gates, Address* address)
        : gates_(std::move(gates)), address_(address) {}
    std::shared_ptr<ReconnectGates> gates_;
    Address* address_;
  };

  // The gate of the address of `url` (an absolute http(s) URL, or an address).
  Gate gate(std::string_view url);

 private:
  static asio::awaitable<Passage> pass_call(std::shared_ptr<ReconnectGates> self, Address* address,
                                            std::shared_ptr<Clock> clock,
                                            std::optional<Kick> wind_down,
                                            std::chrono::steady_clock::time_point until,
                                            OnDue on_due);
  static asio::awaitable<bool> rest_call(std::shared_ptr<ReconnectGates> self, Address* address,
                                         std::shared_ptr<Clock> clock,
                                         std::optional<Kick> wind_down,
                                         std::chrono::steady_clock::time_point until,
                                         std::uint64_t answers);
  Reported settle(Address& address, const Turn& turn, ConnectOutcome outcome,
                  const SharedHttpError& error);
  void give_back(Address& address);
  std::chrono::nanoseconds probe_interval() const;

  const std::string owner_;
  const Settings settings_;
  mutable Mutex mutex_;
  // Never shrinks: a client speaks to a handful of addresses, and turns point into it.
  std::map<std::string, std::unique_ptr<Address>, std::less<>> addresses_ NV_GUARDED_BY(mutex_);
};

using SharedReconnectGates = std::shared_ptr<ReconnectGates>;

}  // namespace nv
