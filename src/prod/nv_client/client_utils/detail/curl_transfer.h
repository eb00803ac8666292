// One request of the HTTP client in flight through libcurl: its easy handle and header list, the
// answer as libcurl hands it over, and where the result meets the awaiting coroutine.
// A transfer is set up by the sending coroutine, then owned by its engine's libcurl driver while
// it is in the multi handle; libcurl calls its callbacks under the driver's mutex. It ends when
// the driver hands its result over (finished, cancelled or shut down) and frees it.
#pragma once

#include <curl/curl.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "prod/nv_client/client_utils/http_client.h"
#include "util/sync/mutex.h"

namespace nv {

// `request_started`: see HttpError::request_started(); without it, read from the kind.
SharedHttpError make_http_error(HttpErrorKind kind, std::string text);
SharedHttpError make_http_error(HttpErrorKind kind, std::string text, bool request_started);

// The kind of transfer failure a libcurl result code stands for.
HttpErrorKind http_error_kind(CURLcode code);

bool url_is_https(std::string_view url);
bool url_is_http(std::string_view url);

// Frees a request's header list, its lines (the bearer token among them) wiped first, also when
// libcurl runs on the host's allocator.
void free_header_list(curl_slist* list);

// An answer a peer sent before it reset the connection (the bytes read from the socket as it
// closed): a complete head with a final status, and the body as far as it arrived (up to its
// declared length and `max_body` bytes). None when the bytes hold no such head.
std::optional<HttpResponse> parse_early_answer(std::string_view bytes, std::size_t max_body);

// Where a finished transfer meets its awaiting coroutine. The result is handed over once, from
// whichever thread finished the transfer, and the coroutine is resumed on its own executor as a
// continuation of the finishing handler: a worker that finishes one transfer goes on with its
// coroutine itself, without waking another thread for it (a wake-up costs more than a small
// request), while the coroutines of transfers finished together still spread over idle
// workers, since the runtime hands queued work to them. (Running them all at once on the
// finishing worker, as one event loop would, measured slower.) An aborted task ends the wait
// with operation_aborted.
class TransferDone : public std::enable_shared_from_this<TransferDone> {
 public:
  using Waiter = std::move_only_function<void(asio::error_code, HttpResult)>;

  // Any thread; the first call wins.
  void complete(HttpResult result) {
    UniqueLock lock(mu_);
    if (done_) return;
    done_ = true;
    if (!waiter_) {
      result_.emplace(std::move(result));
      return;
    }
    Waiter w = std::move(waiter_);
    lock.unlock();
    w(asio::error_code{}, std::move(result));
  }

  // The result, when the transfer has finished and nobody waits yet (its answer was read by the
  // call that wrote the request). Any thread.
  std::optional<HttpResult> try_take() {
    MutexLock lock(mu_);
    if (!result_) return std::nullopt;
    std::optional<HttpResult> r = std::move(result_);
    result_.reset();
    return r;
  }

  template <typename Token>
  auto wait(Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, HttpResult)>(
        [self = shared_from_this()](auto handler) { self->start_wait(std::move(handler)); },
        token);
  }

 private:
  template <typename Handler>
  void start_wait(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    Waiter w = [h = std::move(handler)](asio::error_code ec, HttpResult r) mutable {
      auto ex = asio::get_associated_executor(h);
      asio::defer(ex, [h = std::move(h), ec, r = std::move(r)]() mutable {
        std::move(h)(ec, std::move(r));
      });
    };
    UniqueLock lock(mu_);
    if (result_) {
      HttpResult r = std::move(*result_);
      result_.reset();
      lock.unlock();
      w(asio::error_code{}, std::move(r));
      return;
    }
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock()) self->abort();
      });
    }
    waiter_ = std::move(w);
  }

  void abort() {
    UniqueLock lock(mu_);
    if (done_ || !waiter_) return;
    done_ = true;
    Waiter w = std::move(waiter_);
    lock.unlock();
    w(asio::error::operation_aborted, HttpResult{});
  }

  Mutex mu_;
  bool done_ NV_GUARDED_BY(mu_) = false;
  std::optional<HttpResult> result_ NV_GUARDED_BY(mu_);
  Waiter waiter_ NV_GUARDED_BY(mu_);
};

// Where the header callback stands in the answer. libcurl hands over every line of every
// response head (1xx heads first) and, after a chunked body, the trailer lines: only the first
// line of a head is a status line, and nothing after the final head belongs to it.
enum class HeadState : std::uint8_t { AwaitStatusLine, InHead, Done };

// One request in flight. Owned by its engine's driver while it is in the multi handle.
struct CurlTransfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpRequest request;
  std::size_t max_body = 0;
  HttpResponse response;
  HeadState head = HeadState::AwaitStatusLine;
  bool head_complete = false;  // the final response head has been read whole
  bool too_large = false;      // the answer's body went over max_body
  // How often libcurl started to send this request. A second start is libcurl resending it on
  // a fresh connection after a reused one died, which is refused unless the request allows it
  // (see on_prereq): a count above 1 on a request that does not allow it means that resend was
  // refused. Once it is 1, whatever the transfer ends with, the request may have reached the
  // peer.
  int request_starts = 0;
  // The request's on_start hook refused its first start: nothing was sent.
  bool start_refused = false;
  // The socket libcurl last asked to watch for this transfer: where an answer the peer sent
  // before it reset the connection is looked for when a write fails.
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::shared_ptr<TransferDone> done;
  char error_buffer[CURL_ERROR_SIZE] = {};

  CurlTransfer() = default;
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;
  ~CurlTransfer();

  // Frees the easy handle (a libcurl call: under the driver's mutex).
  void release_easy();

  // The status of the last response head, as libcurl parsed it.
  std::uint16_t status_from_curl() const;

  // The transfer's callbacks, each given the transfer as its user data.
  static size_t on_header(char* data, size_t size, size_t nitems, void* userp);
  static size_t on_body(char* data, size_t size, size_t nitems, void* userp);
  static size_t on_read(char* buffer, size_t size, size_t nitems, void* userp);
  static int on_seek(void* userp, curl_off_t offset, int origin);
  static int on_prereq(void* userp, char*, char*, int, int);

 private:
  // Steps of on_header: a line that may open a head, the blank line that ends one (false when
  // the declared body is over the limit, which ends the transfer), and a field line.
  void begin_head(std::string_view line);
  bool end_head();
  void add_header_line(std::string_view line);
};

}  // namespace nv
