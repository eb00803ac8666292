// A loopback address in front of another loopback server, which a test takes down and brings
// back at the same port: a store whose address refuses connections for a while, or accepts each
// one and resets it during the TLS handshake, and then serves again where it was. While up it
// passes the bytes of each connection both ways to the server behind it, untouched (TLS runs end
// to end with that server). It can also forget the connections it passes on while it stays up:
// a kept-alive connection that died idle without the client knowing. Runs its own threads; every
// member may be called from any thread. The destructor stops them and closes every connection.
#pragma once

#include <cstddef>
#include <memory>

namespace nv::testing {

class OutageFront {
 public:
  enum class Mode {
    Up,      // connections are passed on to the server behind
    Refuse,  // nothing listens: every connection is refused
    Reset,   // each connection is accepted and reset once the client's first bytes arrived
  };

  // In front of 127.0.0.1:`backend_port`, up. Throws when no loopback port can be had.
  explicit OutageFront(int backend_port);
  ~OutageFront();
  OutageFront(const OutageFront&) = delete;
  OutageFront& operator=(const OutageFront&) = delete;

  int port() const;
  // Switches to `mode` and returns once connections meet it. Taking the address down then cuts
  // the connections it was passing on.
  void set_mode(Mode mode);
  // Forgets every connection it passes on just now, as a middlebox or a peer whose idle time-out
  // ran out does without a word to the client: the client finds such a connection open, and the
  // next bytes it sends on it (a request) are not passed on: the connection is closed instead.
  // New connections are passed on as before.
  void forget_connections();
  // Connections reset, connections passed on, and forgotten connections closed on the client's
  // next bytes, so far.
  std::size_t resets() const;
  std::size_t passed() const;
  std::size_t dropped() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nv::testing
