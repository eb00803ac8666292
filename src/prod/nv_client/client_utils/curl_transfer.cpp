#include "prod/nv_client/client_utils/detail/curl_transfer.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <variant>
#include <vector>

#include "util/text/ascii.h"
#include "util/text/case.h"
#include "util/text/secret.h"

namespace nv {

namespace {

bool starts_with_icase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

SharedHttpError make_http_error(HttpErrorKind kind, std::string text) {
  return std::make_shared<const HttpError>(kind, std::move(text));
}

SharedHttpError make_http_error(HttpErrorKind kind, std::string text, bool request_started) {
  return std::make_shared<const HttpError>(kind, std::move(text), request_started);
}

HttpErrorKind http_error_kind(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return HttpErrorKind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    // A handshake that a reset or a closed connection cut short, or that the peer refused with
    // an alert: a peer that is starting or stopping does this, and a later attempt may pass.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return HttpErrorKind::Tls;
    // A certificate that failed verification, or a TLS set-up that cannot be used, fails every
    // attempt the same way.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return HttpErrorKind::Certificate;
    case CURLE_SEND_ERROR:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpErrorKind::Send;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WRITE_ERROR:
      return HttpErrorKind::Receive;
    default:
      return HttpErrorKind::Internal;
  }
}

bool url_is_https(std::string_view url) {
  return starts_with_icase(url, "https://");
}
bool url_is_http(std::string_view url) {
  return starts_with_icase(url, "http://");
}

void free_header_list(curl_slist* list) {
  for (curl_slist* l = list; l; l = l->next) {
    if (l->data) secure_wipe(l->data, std::strlen(l->data));
  }
  curl_slist_free_all(list);
}

std::optional<HttpResponse> parse_early_answer(std::string_view bytes, std::size_t max_body) {
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  std::string_view head = bytes.substr(0, head_end);
  const std::size_t line_end = std::min(head.find("\r\n"), head.size());
  const std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 403 Forbidden": the code is the three digits after the first space.
  const std::size_t sp = status_line.find(' ');
  if (sp == std::string_view::npos || status_line.size() < sp + 4) return std::nullopt;
  int status = 0;
  for (char c : status_line.substr(sp + 1, 3)) {
    if (!is_ascii_digit(c)) return std::nullopt;
    status = status * 10 + (c - '0');
  }
  if (status < 200) return std::nullopt;
  HttpResponse r;
  r.status = static_cast<std::uint16_t>(status);
  head.remove_prefix(line_end);
  while (!head.empty()) {
    if (head.starts_with("\r\n")) head.remove_prefix(2);
    const std::size_t eol = std::min(head.find("\r\n"), head.size());
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    r.headers.push_back(std::string(line.substr(0, colon)),
                        std::string(trim_ows(line.substr(colon + 1))));
  }
  std::string_view body = bytes.substr(head_end + 4);
  if (const auto declared = r.headers.get("Content-Length")) {
    std::uint64_t length = 0;
    const auto [end, ec] =
        std::from_chars(declared->data(), declared->data() + declared->size(), length);
    if (ec == std::errc{} && end == declared->data() + declared->size()) {
      r.content_length = length;
      if (length < body.size()) body = body.substr(0, static_cast<std::size_t>(length));
    }
  }
  r.body.assign(body.substr(0, std::min(body.size(), max_body)));
  return r;
}

CurlTransfer::~CurlTransfer() {
  if (easy) curl_easy_cleanup(easy);
  free_header_list(header_list);
}

void CurlTransfer::release_easy() {
  if (easy) curl_easy_cleanup(easy);
  easy = nullptr;
}

std::uint16_t CurlTransfer::status_from_curl() const {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<std::uint16_t>(std::clamp<long>(code, 0, 999));
}

size_t CurlTransfer::on_header(char* data, size_t size, size_t nitems, void* userp) {
  auto* t = static_cast<CurlTransfer*>(userp);
  const std::size_t n = size * nitems;
  const std::string_view line(data, n);
  switch (t->head) {
    case HeadState::Done:
      return n;  // trailers: never part of the answer's head
    case HeadState::AwaitStatusLine:
      t->begin_head(line);
      return n;
    case HeadState::InHead:
      break;
  }
  if (line == "\r\n" || line == "\n") return t->end_head() ? n : 0;
  t->add_header_line(line);
  return n;
}

void CurlTransfer::begin_head(std::string_view line) {
  // libcurl only passes on a status line it parsed; its code is read from libcurl, not from the
  // text.
  if (starts_with_icase(line, "HTTP/")) {
    response.headers = HttpHeaders{};
    head = HeadState::InHead;
  }
}

bool CurlTransfer::end_head() {
  const std::uint16_t status = status_from_curl();
  response.status = status;
  if (status >= 100 && status < 200 && status != 101) {
    head = HeadState::AwaitStatusLine;  // an interim answer; the real one follows
    return true;
  }
  head = HeadState::Done;
  head_complete = true;
  curl_off_t declared = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (declared >= 0 && static_cast<std::uint64_t>(declared) > max_body) {
    too_large = true;
    return false;  // ends the transfer before any of the body is read
  }
  // The whole body in one buffer: growing it would leave copies of its start behind.
  if (declared > 0) response.body.reserve(static_cast<std::size_t>(declared));
  return true;
}

void CurlTransfer::add_header_line(std::string_view line) {
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // Obsolete line folding: continues the previous value.
    if (!response.headers.empty()) {
      auto& entries = const_cast<std::vector<HttpHeaders::Entry>&>(response.headers.entries());
      entries.back().second.push_back(' ');
      entries.back().second.append(trim_ows(line));
    }
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim_ows(line.substr(colon + 1));
  response.headers.push_back(std::string(name), std::string(value));
}

size_t CurlTransfer::on_body(char* data, size_t size, size_t nitems, void* userp) {
  auto* t = static_cast<CurlTransfer*>(userp);
  const std::size_t n = size * nitems;
  if (n > t->max_body - std::min(t->max_body, t->response.body.size())) {
    // An answer larger than any the service gives: stop reading instead of keeping it.
    t->too_large = true;
    return 0;
  }
  try {
    t->response.body.append(data, n);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return 0;  // fails the transfer with a write error
  }
  return n;
}

size_t CurlTransfer::on_read(char* buffer, size_t size, size_t nitems, void* userp) {
  auto* t = static_cast<CurlTransfer*>(userp);
  const std::size_t n = size * nitems;
  auto& body = t->request.body.variant();
  if (auto* s = std::get_if<std::unique_ptr<HttpBodySource>>(&body)) {
    try {
      return (*s)->read(buffer, n);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      return CURL_READFUNC_ABORT;
    }
  }
  return 0;
}

int CurlTransfer::on_seek(void* userp, curl_off_t offset, int origin) {
  auto* t = static_cast<CurlTransfer*>(userp);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (auto* s = std::get_if<std::unique_ptr<HttpBodySource>>(&t->request.body.variant())) {
    try {
      return (*s)->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      return CURL_SEEKFUNC_FAIL;
    }
  }
  return CURL_SEEKFUNC_OK;
}

// libcurl: a connection is ready and the request is about to be sent on it. libcurl calls this
// again when it resends the request by itself: after a reused keep-alive connection turned out
// to be closed by the peer once the request was written, it connects anew and sends the same
// request ("Connection died, retrying a fresh connect"). The service may have acted on the first
// copy, and the copy would carry the same requestId, so that second start is refused: the
// transfer fails as a send error and the caller's retry policy decides, with a new request. A
// request whose copy does what the first did (a store's upload) lets it go: a connection that
// died idle then costs its caller nothing. (When that fresh connect fails instead, this is not
// called again: the transfer ends as a failed connect, which the first start still marks as
// started.)
int CurlTransfer::on_prereq(void* userp, char*, char*, int, int) {
  auto* t = static_cast<CurlTransfer*>(userp);
  if (t->request_starts > 0) {
    ++t->request_starts;
    return t->request.resend_on_fresh_connection ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
  }
  if (t->request.on_start) {
    bool go = false;
    try {
      go = t->request.on_start();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      go = false;
    }
    if (!go) {
      t->start_refused = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  t->request_starts = 1;
  return CURL_PREREQFUNC_OK;
}

}  // namespace nv
