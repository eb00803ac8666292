// Pieces the three stage clients share: payload bodies, retry back-off, error texts without
// secrets, and the transport defaults. Plain functions and small values; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "prod/ingest_error.h"
#include "prod/nv_client/client_utils/http_client.h"
#include "prod/storage/cloud_provider.h"
#include "util/stream/stream.h"

namespace nv::storage {

// The payload's size as a signed 64-bit integer, or FileUploadError before anything is sent.
Result<std::int64_t> upload_size(const Stream& payload);

// Whole milliseconds of `d` as a histogram value.
double whole_millis(std::chrono::nanoseconds d);

// Delay before retry number `retry` (0 for the first retry): `initial` doubled per retry, capped
// at `max`.
std::chrono::nanoseconds backoff_delay(std::chrono::nanoseconds initial,
                                       std::chrono::nanoseconds max, std::uint32_t retry);

// Statuses the stores answer for a passing fault: the request may be sent again as it is.
bool is_transient_status(std::uint16_t status);
// Transport failures after which a resend may succeed (not a refused request, a certificate
// that failed verification, or a cancel).
bool is_transient_transport(const HttpError& error);
// Transport failures of an attempt that never reached the store: its name did not resolve, its
// address refused the connection, or the TLS handshake was reset or cut short.
bool is_unconnected_transport(const HttpError& error);

// `text` with every occurrence of each non-empty secret replaced by "***".
std::string redact(std::string text, std::span<const std::string_view> secrets);

// The longest entity tag a store's answer may carry. The stores' own tags are a few dozen bytes.
inline constexpr std::size_t kMaxEtagBytes = 1024;

// Checks the entity tag of a store's answer before it goes into a registration: a quoted run
// of visible ASCII characters other than the quote, at most kMaxEtagBytes long. Anything else is
// a malformed answer: FileUploadError naming the client and `store` ("AWS", "Azure"), with the
// tag shown cut and escaped.
Result<void> check_etag(std::string_view etag, std::string_view store,
                        std::string_view client_identifier);

// RFC 3986 encoding of each "/"-separated segment of an object name; the slashes stay.
std::string encode_object_path(std::string_view path);
// RFC 3986 encoding of a query value.
std::string encode_query_value(std::string_view value);

// The value of XML element `name` in `xml` (first occurrence), without unescaping.
std::string xml_element(std::string_view xml, std::string_view name);

// Makes `req` an upload of `payload`: its body is read straight from the payload stream's chunks
// and restarts from the first byte on every resend, and libcurl may send it again on a fresh
// connection. `by_items` reads through the stream's item source (pieces of at most its upload
// chunk size that never cross a chunk), as the Google Cloud Storage upload sends it.
void set_upload_body(HttpRequest& req, Stream payload, bool by_items);

// The transport with its empty members filled: a new HTTP client on the current runtime, the
// real clock.
Result<StorageTransport> complete_transport(StorageTransport transport);

}  // namespace nv::storage
