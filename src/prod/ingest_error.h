// The one error type of the library: a closed set of 39 kinds, each with a fixed error code,
// HTTP status and message template. Every fallible call returns std::expected<T, IngestError>.
// Values are self-contained and immutable behind their shared handles: safe to move between
// threads and to read from several threads at once.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/text/escape.h"  // debug_quoted() of the debug forms

namespace nv {

// Anything that can stand as the cause of an IngestError: an error of the HTTP client, of the
// JSON reader, of the operating system, or an IngestError itself. Read-only once made.
class ErrorCause {
 public:
  virtual ~ErrorCause() = default;
  // The message text ("display" form).
  virtual std::string message() const = 0;
  // The debug text.
  virtual std::string debug() const = 0;
  // Append the texts to `out`; override to avoid the temporary string when nesting.
  virtual void append_message(std::string& out) const { out += message(); }
  virtual void append_debug(std::string& out) const { out += debug(); }
};

// A shared, reference-counted, read-only cause.
using SharedCause = std::shared_ptr<const ErrorCause>;

// A cause with fixed texts, for errors of other libraries that are turned into text where they
// enter (libcurl, OpenSSL, the system).
SharedCause make_cause(std::string message, std::string debug);
SharedCause make_cause(std::string message);  // debug text: the message in double quotes
// An operating-system error: message "<text> (os error <n>)", debug
// Os { code: <n>, message: "<text>" }.
SharedCause make_cause(const std::error_code& ec);

class IngestError;
using SharedIngestError = std::shared_ptr<const IngestError>;
// Session map of a service answer: empty, or the single entry "x-norvane-session".
using HeaderMap = std::map<std::string, std::string>;
// Errors of the channels that failed to close, by channel key. Owns its errors.
using ErrorMap = std::map<std::string, IngestError>;

// The kinds, in their fixed order. The enumerator is the kind's error code.
enum class ErrorKind : std::uint8_t {
  Fatal,
  NonFatal,
  MutexLockFailed,
  ConfigError,
  ChannelNotFound,
  InputChannelClosed,
  OutputChannelClosed,
  ChannelClosedByUser,
  ReceiverSaturated,
  MemoryThresholdExceededInContainer,
  MemoryThresholdExceeded,
  InvalidRequest,
  InvalidArgument,
  AuthTokenError,
  FileUploadError,
  NvApiInternalServerError,
  NvApiUserError,
  NvApiPipeFailedOverError,
  NvApiAuthError,
  NvApiUnexpectedBehaviorError,
  HttpRetryableClientError,
  HttpRetriesExhaustedError,
  HttpClientNonRetryableError,
  InvalidChannelError,
  ChannelAlreadyExists,
  ClosedChannelError,
  ElasticChannelReservedName,
  CannotDropElasticChannel,
  ClosedElasticChannelError,
  ElasticChannelAlreadyCached,
  WaitForFlushNotSupportedForElasticChannel,
  ChannelWaitForFlushTimeout,
  ClientWaitForFlushTimeout,
  InvalidClientError,
  ClosedClientError,
  CloseAllChannelsFailedError,
  BinaryInputFormatChanged,
  NotImplemented,
  RequestOutcomeUnknown,
};
inline constexpr std::size_t kErrorKindCount = 39;

// The fields of each kind, in declaration order (the order of the debug text).
namespace errors {
struct Fatal {
  std::string message;
  SharedCause source;  // optional: null when there is none
};
struct NonFatal {
  std::string message;
};
struct MutexLockFailed {
  std::string resource;
};
struct ConfigError {
  std::string key;
  std::string value;
  std::string message;
};
struct ChannelNotFound {
  std::string channel_identifier;
};
struct InputChannelClosed {
  std::string component;
  std::string channel_identifier;
};
struct OutputChannelClosed {
  std::string component;
  std::string channel_identifier;
};
struct ChannelClosedByUser {
  std::string channel_identifier;
};
struct ReceiverSaturated {
  std::string channel_identifier;
};
struct MemoryThresholdExceededInContainer {
  std::string channel_identifier;
  std::uint64_t mem_throttle_threshold_mb = 0;
  std::uint64_t mem_used_mb = 0;
  std::uint64_t pod_mem_used = 0;
  std::uint64_t system_mem_used = 0;
  std::uint64_t mem_throttle_threshold_percentage = 0;
  std::uint64_t process_mem_used_percentage = 0;
  std::uint64_t pod_mem_used_percentage = 0;
  std::uint64_t system_mem_used_percentage = 0;
  std::uint64_t current_request_size_kb = 0;
};
struct MemoryThresholdExceeded {
  std::string channel_identifier;
  std::uint64_t mem_throttle_threshold_mb = 0;
  std::uint64_t mem_used_mb = 0;
  std::uint64_t system_mem_used = 0;
  std::uint64_t mem_throttle_threshold_percentage = 0;
  std::uint64_t process_mem_used_percentage = 0;
  std::uint64_t system_mem_used_percentage = 0;
  std::uint64_t current_request_size_kb = 0;
};
struct InvalidRequest {
  std::string error_code;
  std::string message;
};
struct InvalidArgument {
  std::string argument_name;
  std::string message;
  SharedCause source;  // optional
};
struct AuthTokenError {
  std::string client_identifier;
  std::string message;
};
struct FileUploadError {
  std::string message;
};
struct NvApiInternalServerError {
  std::string api_name;
  std::uint16_t http_status_code = 0;
  std::string error_code;
  std::string message;
  std::string url;
  HeaderMap response_headers;
};
struct NvApiUserError {
  std::string api_name;
  std::uint16_t http_status_code = 0;
  std::string error_code;
  std::string message;
  std::string url;
};
struct NvApiPipeFailedOverError {
  std::string api_name;
  std::uint16_t http_status_code = 0;
  std::string error_code;
  std::string message;
  std::string url;
};
struct NvApiAuthError {
  std::string api_name;
  std::uint16_t http_status_code = 0;
  std::string error_code;
  std::string message;
  std::string url;
  HeaderMap response_headers;
};
struct NvApiUnexpectedBehaviorError {
  std::string api_name;
  std::uint16_t http_status_code = 0;
  std::string url;
  std::string details;
};
struct HttpRetryableClientError {
  std::string error_code;
  std::string api_name;
  std::string url;
  SharedCause source_error;  // optional
};
struct HttpRetriesExhaustedError {
  std::string api_name;
  std::string url;
  SharedIngestError original_error;  // never null
  // Optional: what the spent attempts may have done at the service, when the last of them may
  // have been carried out although no answer said so (a drop the service may have made).
  SharedCause outcome;
};
struct HttpClientNonRetryableError {
  std::string error_code;
  std::string api_name;
  std::string url;
  SharedCause source_error;  // optional
};
struct InvalidChannelError {
  std::string channel_identifier;
  SharedCause source_error;  // never null
};
struct ChannelAlreadyExists {
  std::string channel_identifier;
};
struct ClosedChannelError {
  std::string channel_identifier;
  // Optional: for a close asked to drop the channel, what became of the drop (none was sent, or
  // the client's close stopped it, and what its attempts had reached).
  SharedCause source_error;
};
struct ElasticChannelReservedName {
  std::string channel_name;
};
struct CannotDropElasticChannel {
  std::string channel_name;
};
struct ClosedElasticChannelError {
  std::string channel_identifier;
  // Whether the channel was closed with its client; false when it was closed on its own.
  bool client_closed = true;
  // Optional: as ClosedChannelError's.
  SharedCause source_error;
};
struct ElasticChannelAlreadyCached {
  std::string channel_name;
};
struct WaitForFlushNotSupportedForElasticChannel {
  std::string channel_identifier;
};
struct ChannelWaitForFlushTimeout {
  std::string channel_identifier;
  std::uint64_t timeout_in_seconds = 0;
};
struct ClientWaitForFlushTimeout {
  std::string channel_identifiers;
  std::uint64_t timeout_in_seconds = 0;
};
struct InvalidClientError {
  std::string client_identifier;
  SharedCause source_error;  // never null
};
struct ClosedClientError {
  std::string client_identifier;
  // Optional: for a call that was under way when the client's close ended it, what its attempts
  // had reached at the service (an open or drop that may have been carried out says so).
  SharedCause source_error;
};
struct CloseAllChannelsFailedError {
  std::uint64_t num_errors = 0;
  std::uint64_t num_channels = 0;
  ErrorMap errors;
  // By channel name, what the client's close left undone when it stopped a channel whose close
  // had failed (rows given up or of unknown outcome, a drop stopped); empty: nothing to say.
  std::map<std::string, std::string> left_undone;
};
struct BinaryInputFormatChanged {
  std::string client_identifier;
  std::string initial_format;
  std::string refreshed_format;
};
struct NotImplemented {};
// A request was sent, but nothing decided whether the service carried it out: the rows it
// carried may have been committed, or not. Distinct from a failure, after which a replay is due.
struct RequestOutcomeUnknown {
  std::string api_name;
  std::string channel_identifier;
  SharedCause source_error;  // never null: why the outcome could not be learned
  // The channel is elastic: it keeps no committed offset token that would tell the host whether
  // the rows were stored, so its text says to replay them and remove duplicates downstream.
  bool elastic = false;
};
}  // namespace errors

class IngestError {
 public:
  // Alternatives in ErrorKind order: index() == static_cast<size_t>(kind()).
  using Variant = std::variant<
      errors::Fatal, errors::NonFatal, errors::MutexLockFailed, errors::ConfigError,
      errors::ChannelNotFound, errors::InputChannelClosed, errors::OutputChannelClosed,
      errors::ChannelClosedByUser, errors::ReceiverSaturated,
      errors::MemoryThresholdExceededInContainer, errors::MemoryThresholdExceeded,
      errors::InvalidRequest, errors::InvalidArgument, errors::AuthTokenError,
      errors::FileUploadError, errors::NvApiInternalServerError, errors::NvApiUserError,
      errors::NvApiPipeFailedOverError, errors::NvApiAuthError,
      errors::NvApiUnexpectedBehaviorError, errors::HttpRetryableClientError,
      errors::HttpRetriesExhaustedError, errors::HttpClientNonRetryableError,
      errors::InvalidChannelError, errors::ChannelAlreadyExists, errors::ClosedChannelError,
      errors::ElasticChannelReservedName, errors::CannotDropElasticChannel,
      errors::ClosedElasticChannelError, errors::ElasticChannelAlreadyCached,
      errors::WaitForFlushNotSupportedForElasticChannel, errors::ChannelWaitForFlushTimeout,
      errors::ClientWaitForFlushTimeout, errors::InvalidClientError, errors::ClosedClientError,
      errors::CloseAllChannelsFailedError, errors::BinaryInputFormatChanged,
      errors::NotImplemented, errors::RequestOutcomeUnknown>;

  // One constructor per kind: IngestError{errors::ChannelNotFound{"db.s.p.c.ch"}}.
  template <typename K>
  requires(!std::is_same_v<std::remove_cvref_t<K>, IngestError>) &&
      std::is_constructible_v<Variant, K&&> IngestError(K&& kind)
      : v_(std::forward<K>(kind)) {}  // NOLINT(google-explicit-constructor)

  // Shorthands for the kinds raised most often.
  static IngestError fatal(std::string message, SharedCause source = nullptr) {
    return IngestError{errors::Fatal{std::move(message), std::move(source)}};
  }
  static IngestError non_fatal(std::string message) {
    return IngestError{errors::NonFatal{std::move(message)}};
  }

  ErrorKind kind() const { return static_cast<ErrorKind>(v_.index()); }
  const Variant& variant() const { return v_; }
  template <typename K>
  const K* get_if() const {
    return std::get_if<K>(&v_);
  }
  template <typename K>
  bool is() const {
    return std::holds_alternative<K>(v_);
  }

  // The kind's name, e.g. "ChannelNotFound".
  std::string_view error_code() const;
  // The kind's own HTTP status and reason phrase (never the status the service answered).
  std::uint16_t http_status_code() const;
  std::string_view http_status_name() const;

  // The message text: the kind's template filled with its fields.
  std::string fmt_display() const;
  void append_display(std::string& out) const;
  std::string message() const { return fmt_display(); }
  // The debug text: Kind { field: value, ... }.
  std::string fmt_debug() const;
  void append_debug(std::string& out) const;
  // The cause: the `source` of Fatal and InvalidArgument when set; null for every other kind.
  SharedCause source() const;
  // The JSON form {"error_code":..,"message":..,"http_status_code":..,"http_status_name":..}.
  std::string serialize() const;
  void append_serialized(std::string& out) const;
  // Copies texts, numbers and maps (error maps deeply); shared handles are shared, not copied.
  IngestError clone() const { return *this; }

  // This error as a shared cause (its message and debug texts are this error's).
  SharedCause into_cause() const;
  SharedIngestError share() const { return std::make_shared<const IngestError>(*this); }

 private:
  Variant v_;
};

// The IngestError behind a cause made by into_cause(), or null for any other cause.
const IngestError* ingest_error_of(const ErrorCause* cause);

// Static facts of a kind, by index.
std::string_view error_code_of(ErrorKind kind);
std::uint16_t http_status_of(ErrorKind kind);
std::string_view http_status_name_of(ErrorKind kind);

template <typename T>
using Result = std::expected<T, IngestError>;

}  // namespace nv

// fmt::format("{}", err) writes the message text.
template <>
struct fmt::formatter<nv::IngestError> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const nv::IngestError& e, fmt::format_context& ctx) const;
};
