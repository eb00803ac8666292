/*
 * Gives each error kind a fixed error code, HTTP status number and status phrase through a table
 * indexed by the kind's value. It renders the alternative held in an IngestError three ways: as a
 * readable message, as a debug text shaped `Kind { field: value }`, and as a JSON object. Messages
 * go through std::visit into a per-kind display overload, and that overload calls cat(), which
 * reserves once from the estimate overloads and then appends each piece with put. Debug texts take
 * the same route through debug overloads, dbg and debug_value. Errors and plain text can also be
 * wrapped as shared ErrorCause objects, and ingest_error_of recovers the wrapped IngestError from
 * such a cause.
 */
#include "prod/ingest_error.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <utility>

#include "util/text/escape.h"

namespace nv {
namespace {

// ---------------------------------------------------------------------------------------------
// Static facts of the kinds.

struct KindInfo {
  // Stable identifier of the kind; it is what error_code() returns and what fills the "error_code"
  // field of the JSON.
  std::string_view code;
  std::uint16_t status;
  // Reason phrase that goes with status, written into the JSON's "http_status_name" field.
  std::string_view status_name;
};

// These phrases are shared by several rows; each string_view refers to a string literal, so the
// table never holds a dangling view.
constexpr std::string_view kInternal = "Internal Server Error";
constexpr std::string_view kBadRequest = "Bad Request";
constexpr std::string_view kConflict = "Conflict";
constexpr std::string_view kTooMany = "Too Many Requests";

// Rows are read by the kind's numeric value, so row i must describe the kind whose value is i. A
// kind with value 3, for example, reads the fourth row, {"ConfigError", 400, ...}. Inserting or
// reordering a kind without moving its row in step gives every later kind the wrong code and
// status.
constexpr std::array<KindInfo, kErrorKindCount> kKinds{{
    {"Fatal", 500, kInternal},
    {"NonFatal", 500, kInternal},
    {"MutexLockFailed", 500, kInternal},
    {"ConfigError", 400, kBadRequest},
    {"ChannelNotFound", 404, "Not Found"},
    {"InputChannelClosed", 409, kConflict},
    {"OutputChannelClosed", 409, kConflict},
    {"ChannelClosedByUser", 409, kConflict},
    {"ReceiverSaturated", 429, kTooMany},
    {"MemoryThresholdExceededInContainer", 429, kTooMany},
    {"MemoryThresholdExceeded", 429, kTooMany},
    {"InvalidRequest", 400, kBadRequest},
    {"InvalidArgument", 400, kBadRequest},
    {"AuthTokenError", 401, "Unauthorized"},
    {"FileUploadError", 500, kInternal},
    {"NvApiInternalServerError", 500, kInternal},
    {"NvApiUserError", 400, kBadRequest},
    {"NvApiPipeFailedOverError", 410, "Gone"},
    {"NvApiAuthError", 401, "Unauthorized"},
    {"NvApiUnexpectedBehaviorError", 500, kInternal},
    {"HttpRetryableClientError", 503, "Service Unavailable"},
    {"HttpRetriesExhaustedError", 500, kInternal},
    {"HttpClientNonRetryableError", 400, kBadRequest},
    {"InvalidChannelError", 409, kConflict},
    {"ChannelAlreadyExists", 400, kBadRequest},
    {"ClosedChannelError", 409, kConflict},
    {"ElasticChannelReservedName", 400, kBadRequest},
    {"CannotDropElasticChannel", 400, kBadRequest},
    {"ClosedElasticChannelError", 409, kConflict},
    {"ElasticChannelAlreadyCached", 409, kConflict},
    {"WaitForFlushNotSupportedForElasticChannel", 400, kBadRequest},
    {"ChannelWaitForFlushTimeout", 408, "Request Timeout"},
    {"ClientWaitForFlushTimeout", 408, "Request Timeout"},
    {"InvalidClientError", 409, kConflict},
    {"ClosedClientError", 409, kConflict},
    {"CloseAllChannelsFailedError", 500, kInternal},
    {"BinaryInputFormatChanged", 409, kConflict},
    {"NotImplemented", 400, kBadRequest},
    {"RequestOutcomeUnknown", 500, kInternal},
}};
// This checks only that the number of variant alternatives equals the number of table rows; it
// cannot tell when the order of the two disagrees.
static_assert(std::variant_size_v<IngestError::Variant> == kErrorKindCount);

// Indexes the table with no bounds check, so kind must be one of the kErrorKindCount defined
// values.
const KindInfo& info(ErrorKind kind) {
  return kKinds[static_cast<std::size_t>(kind)];
}

// ---------------------------------------------------------------------------------------------
// Pieces of a message: cat() sizes the output once, then appends every piece.

struct OptCauseDebug {  // optional cause as None / Some(<debug>)
  // Borrowed reference; a piece is built and consumed inside a single cat() call, so it must not
  // be stored beyond that call.
  const SharedCause& c;
};
struct CauseMessage {  // cause as its message text
  const SharedCause& c;
};
struct ErrorMessage {  // shared IngestError as its message text
  const SharedIngestError& e;
};
// Wraps an ErrorMap so that it is printed in debug form, with each value written through
// IngestError::append_debug.
struct ErrorMapDebug {
  const ErrorMap& m;
};
struct NotesByName {  // "name": note; "name": note
  const std::map<std::string, std::string>& m;
};

// Twenty characters are enough for the largest uint64 (20 digits), so to_chars cannot run out of
// room and r.ptr always marks the end of the digits.
void append_uint(std::string& out, std::uint64_t v) {
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes a present cause bare, without the Some(...) that append_opt_cause_debug adds; it serves
// fields whose cause is printed as a plain value.
void append_cause_debug(std::string& out, const SharedCause& c) {
  if (c) {
    c->append_debug(out);
  } else {
    out += "None";
  }
}

// A null cause prints None. A present one prints Some( followed by its own debug text and a
// closing parenthesis.
void append_opt_cause_debug(std::string& out, const SharedCause& c) {
  if (!c) {
    out += "None";
    return;
  }
  out += "Some(";
  c->append_debug(out);
  out += ')';
}

// The lambda prints each map value through that error's append_debug, so nested errors show their
// full debug form.
void append_error_map_debug(std::string& out, const ErrorMap& m) {
  append_debug_map(out, m, [](std::string& o, const IngestError& err) { err.append_debug(o); });
}

// Estimates only size the single reserve() in cat(). A low guess just lets the string grow later,
// and a high one reserves spare capacity; 20 for a number is the maximum digit count of uint64.
std::size_t estimate(std::string_view s) {
  return s.size();
}
std::size_t estimate(std::uint64_t) {
  return 20;
}
std::size_t estimate(const OptCauseDebug&) {
  return 64;
}
std::size_t estimate(const CauseMessage&) {
  return 128;
}
std::size_t estimate(const ErrorMessage&) {
  return 256;
}
// A fixed 2 plus 128 for each entry, so a map with 3 entries adds 386 to the reserve.
std::size_t estimate(const ErrorMapDebug& m) {
  return 2 + 128 * m.m.size();
}
// Allows 160 for each note, so an empty map adds nothing.
std::size_t estimate(const NotesByName& n) {
  return 160 * n.m.size();
}

// String literals and std::string fields both reach this overload through their conversion to
// string_view.
void put(std::string& out, std::string_view s) {
  out.append(s);
}
void put(std::string& out, std::uint64_t v) {
  append_uint(out, v);
}
void put(std::string& out, const OptCauseDebug& p) {
  append_opt_cause_debug(out, p.c);
}
void put(std::string& out, const CauseMessage& p) {
  // A null cause writes nothing, so the text before it (such as "Inner Error: ") is then followed
  // directly by whatever comes next.
  if (p.c) p.c->append_message(out);
}
// A null shared error writes nothing; a present one writes its own message text, not its debug
// form.
void put(std::string& out, const ErrorMessage& p) {
  if (p.e) p.e->append_display(out);
}
void put(std::string& out, const ErrorMapDebug& p) {
  append_error_map_debug(out, p.m);
}
// Puts "; " between entries but not before the first. Entries come out in the map's key order with
// each name quoted, giving for example "a": x; "b": y.
void put(std::string& out, const NotesByName& p) {
  bool first = true;
  for (const auto& [name, note] : p.m) {
    if (!first) out += "; ";
    first = false;
    append_debug_quoted(out, name);
    out += ": ";
    out += note;
  }
}

// The first fold adds up every piece's estimate and reserves on top of the current size, so
// appending to a non-empty buffer also works. The second fold puts the pieces left to right. For
// cat(o, "Channel ", id, " not found.") the reserve grows by 8 + id.size() + 11.
template <typename... P>
void cat(std::string& out, const P&... pieces) {
  out.reserve(out.size() + (estimate(pieces) + ...));
  (put(out, pieces), ...);
}

// ---------------------------------------------------------------------------------------------
// Message texts, one per kind.

using namespace errors;  // NOLINT(google-build-using-namespace)

// The source is shown in its None or Some(...) debug form rather than as its message text, so
// callers see its full structure.
void display(std::string& o, const Fatal& e) {
  cat(o, "Unexpected failure: ", e.message, ", source: ", OptCauseDebug{e.source});
}
// Each display overload is selected by std::visit in IngestError::append_display for the
// alternative the error holds. Its text also becomes the "message" field of the JSON.
void display(std::string& o, const NonFatal& e) {
  cat(o, "Unexpected failure that can be ignored: ", e.message);
}
void display(std::string& o, const MutexLockFailed& e) {
  cat(o, "Failed to acquire lock on ", e.resource);
}
void display(std::string& o, const ConfigError& e) {
  cat(o, "Failed to process configuration input for key=", e.key, " with value=", e.value, ". ",
      e.message);
}
void display(std::string& o, const ChannelNotFound& e) {
  cat(o, "Channel ", e.channel_identifier, " not found.");
}
void display(std::string& o, const InputChannelClosed& e) {
  cat(o, e.component, ": Input channel ", e.channel_identifier,
      " has been closed down by its receiver.");
}
void display(std::string& o, const OutputChannelClosed& e) {
  cat(o, e.component, ": Output channel ", e.channel_identifier,
      " has been closed down by its receiver.");
}
void display(std::string& o, const ChannelClosedByUser& e) {
  cat(o, "Channel ", e.channel_identifier, " has been closed.");
}
void display(std::string& o, const ReceiverSaturated& e) {
  cat(o, "Inflight-data buffers for channel ", e.channel_identifier,
      " are running full and more append requests cannot be accepted at this point");
}
void display(std::string& o, const MemoryThresholdExceededInContainer& e) {
  cat(o, "Memory throttling limits reached. Incoming Request Size=", e.current_request_size_kb,
      " KB. Throttling Threshold=", e.mem_throttle_threshold_mb, " MB OR ",
      e.mem_throttle_threshold_percentage, "%. Process Memory Used=", e.mem_used_mb, " MB (",
      e.process_mem_used_percentage, "%). Pod Memory Used=", e.pod_mem_used, " MB (",
      e.pod_mem_used_percentage, "%). System Memory Used=", e.system_mem_used, " MB (",
      e.system_mem_used_percentage, "%). Channel=", e.channel_identifier);
}
void display(std::string& o, const MemoryThresholdExceeded& e) {
  cat(o, "Memory throttling limits reached. Incoming Request Size=", e.current_request_size_kb,
      " KB. Throttling Threshold=", e.mem_throttle_threshold_mb, " MB OR ",
      e.mem_throttle_threshold_percentage, "%. Process Memory Used=", e.mem_used_mb, " MB (",
      e.process_mem_used_percentage, "%). System Memory Used=", e.system_mem_used, " MB (",
      e.system_mem_used_percentage, "%). Channel=", e.channel_identifier);
}
void display(std::string& o, const InvalidRequest& e) {
  cat(o, "Invalid request for ", e.error_code, ": ", e.message);
}
void display(std::string& o, const InvalidArgument& e) {
  cat(o, "Invalid argument for ", e.argument_name, ": ", e.message,
      ". Source: ", OptCauseDebug{e.source});
}
void display(std::string& o, const AuthTokenError& e) {
  cat(o, "Fail to create authorization token for ", e.client_identifier, " with error=", e.message);
}
void display(std::string& o, const FileUploadError& e) {
  cat(o, "Fail to upload file to cloud provider: ", e.message);
}
// The status code goes through the numeric estimate and put overloads, so it prints as a decimal
// number.
void display(std::string& o, const NvApiInternalServerError& e) {
  cat(o, "HTTP request failed with a retryable error for API ", e.api_name, ". HTTP ",
      std::uint64_t{e.http_status_code}, ", error_code=", e.error_code, ", message=", e.message,
      ", url=", e.url);
}
void display(std::string& o, const NvApiUserError& e) {
  cat(o, "HTTP request failed with a non-retryable error for API ", e.api_name, ". HTTP ",
      std::uint64_t{e.http_status_code}, ", error_code=", e.error_code, ", message=", e.message,
      ", url=", e.url);
}
void display(std::string& o, const NvApiPipeFailedOverError& e) {
  cat(o, "HTTP request failed with a pipe fail over error for API ", e.api_name,
      ". Please recreate the client to do the fail over. HTTP ", std::uint64_t{e.http_status_code},
      ", error_code=", e.error_code, ", message=", e.message, ", url=", e.url);
}
void display(std::string& o, const NvApiAuthError& e) {
  cat(o, "HTTP request failed with an authentication error for API ", e.api_name, ". HTTP ",
      std::uint64_t{e.http_status_code}, ", error_code=", e.error_code, ", message=", e.message,
      ", url=", e.url);
}
void display(std::string& o, const NvApiUnexpectedBehaviorError& e) {
  cat(o, "HTTP response from the service had unexpected behavior for API ", e.api_name,
      ". This is a fatal situation. HTTP ", std::uint64_t{e.http_status_code}, ", url=", e.url,
      ", details=", e.details);
}
void display(std::string& o, const HttpRetryableClientError& e) {
  cat(o, "Retryable HTTP client error on the client for API ", e.api_name,
      ". error_code=", e.error_code, " url=", e.url, " error=", OptCauseDebug{e.source_error});
}
// original_error is printed as its message text, or as nothing when it is null.
void display(std::string& o, const HttpRetriesExhaustedError& e) {
  cat(o, "HTTP request failed after exhausting all retries: api_name: ", e.api_name,
      ", url: ", e.url, ", original_error: ", ErrorMessage{e.original_error});
  // The outcome, together with its "; " separator, appears only when it is set. The second cat()
  // makes its own reserve.
  if (e.outcome) cat(o, "; ", CauseMessage{e.outcome});
}
void display(std::string& o, const HttpClientNonRetryableError& e) {
  cat(o, "Non-retryable HTTP client error for API ", e.api_name, ". error_code=", e.error_code,
      " url=", e.url, " error=", OptCauseDebug{e.source_error});
}
// When source_error is null, CauseMessage writes nothing, and the text ends right after "Inner
// Error: ".
void display(std::string& o, const InvalidChannelError& e) {
  cat(o, "Channel ", e.channel_identifier,
      " is in an invalid state. Please close and re-open the channel, and check the last "
      "committed offset token to start replaying any data that has not been committed. "
      "Inner Error: ",
      CauseMessage{e.source_error});
}
void display(std::string& o, const ChannelAlreadyExists& e) {
  cat(o, "Channel ", e.channel_identifier,
      " has already been opened on the client. Please close the channel first before "
      "re-opening");
}
void display(std::string& o, const ClosedChannelError& e) {
  cat(o, "Channel ", e.channel_identifier,
      " is closed. Please close and re-open the channel, and check the last committed offset "
      "token to start replaying any data that has not been committed");
  // The suffix appears only when a source error is present, so a channel closed for another reason
  // gets the shorter text.
  if (e.source_error) cat(o, ". The drop asked of it: ", CauseMessage{e.source_error});
}
void display(std::string& o, const ElasticChannelReservedName& e) {
  cat(o, "Channel name '", e.channel_name,
      "' is reserved for elastic channels. Use the elastic channel API instead.");
}
void display(std::string& o, const CannotDropElasticChannel& e) {
  cat(o, "Cannot drop elastic channel '", e.channel_name, "'. Close the client instead.");
}
void display(std::string& o, const ClosedElasticChannelError& e) {
  // client_closed picks the sentence to use; the source-error suffix is added afterwards on its
  // own, so all four combinations of the two can occur.
  if (e.client_closed) {
    cat(o, "Elastic channel '", e.channel_identifier, "' is closed because the client was closed.");
  } else {
    cat(o, "Elastic channel '", e.channel_identifier, "' is closed.");
  }
  if (e.source_error) cat(o, " The drop asked of it: ", CauseMessage{e.source_error});
}
void display(std::string& o, const ElasticChannelAlreadyCached& e) {
  cat(o, "Elastic channel '", e.channel_name,
      "' was concurrently created by another call. Retrying will return the cached instance.");
}
void display(std::string& o, const WaitForFlushNotSupportedForElasticChannel& e) {
  cat(o, "Wait for flush is not supported for elastic channel '", e.channel_identifier,
      "'. Use the returned future from appendRow/appendRows instead.");
}
void display(std::string& o, const ChannelWaitForFlushTimeout& e) {
  cat(o, "Wait for flush failed with timeout=", e.timeout_in_seconds,
      " seconds. Channel = ", e.channel_identifier);
}
void display(std::string& o, const ClientWaitForFlushTimeout& e) {
  cat(o, "Wait for flush failed with timeout=", e.timeout_in_seconds, " seconds. Channels = [",
      e.channel_identifiers, "]");
}
void display(std::string& o, const InvalidClientError& e) {
  cat(o, "Client ", e.client_identifier,
      " is in an invalid state. Please close and re-create the client. Then reopen all the "
      "channels belonging to the client, and check the last committed offset token to start "
      "replaying any data that has not been committed for each channel. Inner Error: ",
      CauseMessage{e.source_error});
}
void display(std::string& o, const ClosedClientError& e) {
  cat(o, "Client ", e.client_identifier,
      " is closed. Please close and re-create the client. Then reopen all the channels "
      "belonging to the client, and check the last committed offset token to start replaying "
      "any data that has not been committed for each channel.");
  // The note about the call in progress is added only when the client's closing interrupted a call
  // that carried a source error.
  if (e.source_error) {
    cat(o, " The call was under way when the client was closed: ", CauseMessage{e.source_error});
  }
}
void display(std::string& o, const CloseAllChannelsFailedError& e) {
  cat(o, "Failed to close ", e.num_errors, " out of ", e.num_channels,
      " channels: ", ErrorMapDebug{e.errors});
  // The list of stopped channels is added only when the map has at least one entry.
  if (!e.left_undone.empty()) {
    cat(o, ". The client's close then stopped them, which left: ", NotesByName{e.left_undone});
  }
}
void display(std::string& o, const BinaryInputFormatChanged& e) {
  cat(o, "binary_input_format changed from ", e.initial_format, " to ", e.refreshed_format,
      " for client ", e.client_identifier, ". Client must be recreated.");
}
void display(std::string& o, const NotImplemented&) {
  o += "Method not implemented";
}
// The elastic flag only chooses which guidance sentence comes before "Reason: "; both branches end
// with that word so that the cause text follows.
void display(std::string& o, const RequestOutcomeUnknown& e) {
  cat(o, "The outcome of ", e.api_name, " for channel ", e.channel_identifier,
      " is unknown: the request was sent, but no answer told whether the service carried it "
      "out. Its rows may have been committed; ");
  // An elastic channel's committed offset token is none whether the rows were stored or not.
  cat(o, e.elastic ? "an elastic channel keeps no offset token that would tell, and delivers at "
                     "least once: replay them and remove duplicates downstream. Reason: "
                   : "read the channel's last committed offset token before replaying them. "
                     "Reason: ",
      CauseMessage{e.source_error});
}

// ---------------------------------------------------------------------------------------------
// Debug texts: Kind { field: value, ... }.

struct OptCause {
  // Marks a cause to be printed as None or Some(...), as opposed to a bare SharedCause, which
  // prints its debug text without a wrapper.
  const SharedCause& c;
};

// The debug_value overloads render one field value each: strings quoted, bools as true or false,
// numbers in decimal, and causes and errors in their own debug form.
void debug_value(std::string& o, const std::string& s) {
  append_debug_quoted(o, s);
}
void debug_value(std::string& o, bool v) { o += v ? "true" : "false"; }
void debug_value(std::string& o, std::uint64_t v) {
  append_uint(o, v);
}
void debug_value(std::string& o, const OptCause& c) {
  append_opt_cause_debug(o, c.c);
}
// A cause passed through F prints bare, or None when null; wrapping it with Opt adds Some(...).
void debug_value(std::string& o, const SharedCause& c) {
  append_cause_debug(o, c);
}
// A nested error prints its full debug text recursively, or None when the pointer is null.
void debug_value(std::string& o, const SharedIngestError& e) {
  if (e) {
    e->append_debug(o);
  } else {
    o += "None";
  }
}
// Both the keys and the values of the header map are printed quoted.
void debug_value(std::string& o, const HeaderMap& m) {
  append_debug_map(o, m, append_debug_quoted);
}
void debug_value(std::string& o, const ErrorMap& m) {
  append_error_map_debug(o, m);
}

// The pair holds a reference to the field, which is valid only while the dbg() call that uses it
// runs.
template <typename V>
std::pair<const char*, const V&> F(const char* name, const V& v) {
  return {name, v};
}
// Copies the number, widened to uint64, so debug_value prints it through the numeric overload
// whatever its original integer type.
std::pair<const char*, std::uint64_t> U(const char* name, std::uint64_t v) {
  return {name, v};
}
// Wraps the cause as OptCause so that it prints as None or Some(...).
std::pair<const char*, OptCause> Opt(const char* name, const SharedCause& c) {
  return {name, OptCause{c}};
}

// A field shown only while it holds something, so that the debug text of an error without it
// stays as it was before the field came.
template <typename V>
struct WhenSet {
  // For IfAny, V is a reference type, so the map is borrowed rather than copied.
  V v;
  // Set when the wrapper is built; dbg() leaves out the whole field, name and separator included,
  // when it is false.
  bool set;
};
// Prints only the wrapped value; the set flag is read only by shown().
template <typename V>
void debug_value(std::string& o, const WhenSet<V>& w) {
  debug_value(o, w.v);
}
// Every ordinary field is always shown; partial ordering picks the more specialized WhenSet
// overload for wrapped fields.
template <typename V>
bool shown(const V&) {
  return true;
}
template <typename V>
bool shown(const WhenSet<V>& w) {
  return w.set;
}
// An optional cause, left out while it is none.
std::pair<const char*, WhenSet<OptCause>> OptIfSet(const char* name, const SharedCause& c) {
  // A null cause yields set == false, so the field disappears; a present cause prints as
  // Some(...).
  return {name, {OptCause{c}, c != nullptr}};
}
// A map, left out while it is empty.
template <typename M>
std::pair<const char*, WhenSet<const M&>> IfAny(const char* name, const M& m) {
  // An empty map yields set == false, so the field is left out.
  return {name, {m, !m.empty()}};
}

// Writes `name { f1: v1, f2: v2 }` from (field name, value) pairs.
template <typename... P>
void dbg(std::string& o, std::string_view name, const P&... p) {
  o += name;
  o += " { ";
  // first tracks whether a separator is needed, so a skipped field leaves no stray ", ". With
  // every field skipped, the output is `name {  }`.
  bool first = true;
  (
      [&] {
        if (!shown(p.second)) return;
        if (!first) o += ", ";
        first = false;
        o += p.first;
        o += ": ";
        debug_value(o, p.second);
      }(),
      ...);
  o += " }";
}

// The debug overloads are selected by std::visit in IngestError::append_debug. The field names in
// the output are the literal strings passed here, not the member names.
void debug(std::string& o, const Fatal& e) {
  dbg(o, "Fatal", F("message", e.message), Opt("source", e.source));
}
void debug(std::string& o, const NonFatal& e) {
  dbg(o, "NonFatal", F("message", e.message));
}
void debug(std::string& o, const MutexLockFailed& e) {
  dbg(o, "MutexLockFailed", F("resource", e.resource));
}
void debug(std::string& o, const ConfigError& e) {
  dbg(o, "ConfigError", F("key", e.key), F("value", e.value), F("message", e.message));
}
void debug(std::string& o, const ChannelNotFound& e) {
  dbg(o, "ChannelNotFound", F("channel_identifier", e.channel_identifier));
}
void debug(std::string& o, const InputChannelClosed& e) {
  dbg(o, "InputChannelClosed", F("component", e.component),
      F("channel_identifier", e.channel_identifier));
}
void debug(std::string& o, const OutputChannelClosed& e) {
  dbg(o, "OutputChannelClosed", F("component", e.component),
      F("channel_identifier", e.channel_identifier));
}
void debug(std::string& o, const ChannelClosedByUser& e) {
  dbg(o, "ChannelClosedByUser", F("channel_identifier", e.channel_identifier));
}
void debug(std::string& o, const ReceiverSaturated& e) {
  dbg(o, "ReceiverSaturated", F("channel_identifier", e.channel_identifier));
}
void debug(std::string& o, const MemoryThresholdExceededInContainer& e) {
  dbg(o, "MemoryThresholdExceededInContainer", F("channel_identifier", e.channel_identifier),
      U("mem_throttle_threshold_mb", e.mem_throttle_threshold_mb), U("mem_used_mb", e.mem_used_mb),
      U("pod_mem_used", e.pod_mem_used), U("system_mem_used", e.system_mem_used),
      U("mem_throttle_threshold_percentage", e.mem_throttle_threshold_percentage),
      U("process_mem_used_percentage", e.process_mem_used_percentage),
      U("pod_mem_used_percentage", e.pod_mem_used_percentage),
      U("system_mem_used_percentage", e.system_mem_used_percentage),
      U("current_request_size_kb", e.current_request_size_kb));
}
void debug(std::string& o, const MemoryThresholdExceeded& e) {
  dbg(o, "MemoryThresholdExceeded", F("channel_identifier", e.channel_identifier),
      U("mem_throttle_threshold_mb", e.mem_throttle_threshold_mb), U("mem_used_mb", e.mem_used_mb),
      U("system_mem_used", e.system_mem_used),
      U("mem_throttle_threshold_percentage", e.mem_throttle_threshold_percentage),
      U("process_mem_used_percentage", e.process_mem_used_percentage),
      U("system_mem_used_percentage", e.system_mem_used_percentage),
      U("current_request_size_kb", e.current_request_size_kb));
}
void debug(std::string& o, const InvalidRequest& e) {
  dbg(o, "InvalidRequest", F("error_code", e.error_code), F("message", e.message));
}
void debug(std::string& o, const InvalidArgument& e) {
  dbg(o, "InvalidArgument", F("argument_name", e.argument_name), F("message", e.message),
      Opt("source", e.source));
}
void debug(std::string& o, const AuthTokenError& e) {
  dbg(o, "AuthTokenError", F("client_identifier", e.client_identifier), F("message", e.message));
}
void debug(std::string& o, const FileUploadError& e) {
  dbg(o, "FileUploadError", F("message", e.message));
}
void debug(std::string& o, const NvApiInternalServerError& e) {
  dbg(o, "NvApiInternalServerError", F("api_name", e.api_name),
      U("http_status_code", e.http_status_code), F("error_code", e.error_code),
      F("message", e.message), F("url", e.url), F("response_headers", e.response_headers));
}
void debug(std::string& o, const NvApiUserError& e) {
  dbg(o, "NvApiUserError", F("api_name", e.api_name), U("http_status_code", e.http_status_code),
      F("error_code", e.error_code), F("message", e.message), F("url", e.url));
}
void debug(std::string& o, const NvApiPipeFailedOverError& e) {
  dbg(o, "NvApiPipeFailedOverError", F("api_name", e.api_name),
      U("http_status_code", e.http_status_code), F("error_code", e.error_code),
      F("message", e.message), F("url", e.url));
}
void debug(std::string& o, const NvApiAuthError& e) {
  dbg(o, "NvApiAuthError", F("api_name", e.api_name), U("http_status_code", e.http_status_code),
      F("error_code", e.error_code), F("message", e.message), F("url", e.url),
      F("response_headers", e.response_headers));
}
void debug(std::string& o, const NvApiUnexpectedBehaviorError& e) {
  dbg(o, "NvApiUnexpectedBehaviorError", F("api_name", e.api_name),
      U("http_status_code", e.http_status_code), F("url", e.url), F("details", e.details));
}
void debug(std::string& o, const HttpRetryableClientError& e) {
  dbg(o, "HttpRetryableClientError", F("error_code", e.error_code), F("api_name", e.api_name),
      F("url", e.url), Opt("source_error", e.source_error));
}
void debug(std::string& o, const HttpRetriesExhaustedError& e) {
  // Two separate dbg() calls leave the outcome field out entirely when it is null; when present it
  // prints as Some(...).
  if (e.outcome) {
    dbg(o, "HttpRetriesExhaustedError", F("api_name", e.api_name), F("url", e.url),
        F("original_error", e.original_error), Opt("outcome", e.outcome));
    return;
  }
  dbg(o, "HttpRetriesExhaustedError", F("api_name", e.api_name), F("url", e.url),
      F("original_error", e.original_error));
}
void debug(std::string& o, const HttpClientNonRetryableError& e) {
  dbg(o, "HttpClientNonRetryableError", F("error_code", e.error_code), F("api_name", e.api_name),
      F("url", e.url), Opt("source_error", e.source_error));
}
void debug(std::string& o, const InvalidChannelError& e) {
  // source_error goes through F, so it prints bare or as None, never wrapped in Some(...).
  dbg(o, "InvalidChannelError", F("channel_identifier", e.channel_identifier),
      F("source_error", e.source_error));
}
void debug(std::string& o, const ChannelAlreadyExists& e) {
  dbg(o, "ChannelAlreadyExists", F("channel_identifier", e.channel_identifier));
}
void debug(std::string& o, const ClosedChannelError& e) {
  // The source error is shown only when it is set, and then as Some(...).
  dbg(o, "ClosedChannelError", F("channel_identifier", e.channel_identifier),
      OptIfSet("source_error", e.source_error));
}
void debug(std::string& o, const ElasticChannelReservedName& e) {
  dbg(o, "ElasticChannelReservedName", F("channel_name", e.channel_name));
}
void debug(std::string& o, const CannotDropElasticChannel& e) {
  dbg(o, "CannotDropElasticChannel", F("channel_name", e.channel_name));
}
void debug(std::string& o, const ClosedElasticChannelError& e) {
  dbg(o, "ClosedElasticChannelError", F("channel_identifier", e.channel_identifier),
      OptIfSet("source_error", e.source_error));
}
void debug(std::string& o, const ElasticChannelAlreadyCached& e) {
  dbg(o, "ElasticChannelAlreadyCached", F("channel_name", e.channel_name));
}
void debug(std::string& o, const WaitForFlushNotSupportedForElasticChannel& e) {
  dbg(o, "WaitForFlushNotSupportedForElasticChannel",
      F("channel_identifier", e.channel_identifier));
}
void debug(std::string& o, const ChannelWaitForFlushTimeout& e) {
  dbg(o, "ChannelWaitForFlushTimeout", F("channel_identifier", e.channel_identifier),
      U("timeout_in_seconds", e.timeout_in_seconds));
}
void debug(std::string& o, const ClientWaitForFlushTimeout& e) {
  dbg(o, "ClientWaitForFlushTimeout", F("channel_identifiers", e.channel_identifiers),
      U("timeout_in_seconds", e.timeout_in_seconds));
}
void debug(std::string& o, const InvalidClientError& e) {
  dbg(o, "InvalidClientError", F("client_identifier", e.client_identifier),
      F("source_error", e.source_error));
}
void debug(std::string& o, const ClosedClientError& e) {
  // With a source error, the field prints as Some(...); without one, the debug text holds only the
  // client identifier.
  if (e.source_error) {
    dbg(o, "ClosedClientError", F("client_identifier", e.client_identifier),
        Opt("source_error", e.source_error));
    return;
  }
  dbg(o, "ClosedClientError", F("client_identifier", e.client_identifier));
}
void debug(std::string& o, const CloseAllChannelsFailedError& e) {
  // errors is always printed, even when empty, while left_undone appears only when it has entries.
  dbg(o, "CloseAllChannelsFailedError", U("num_errors", e.num_errors),
      U("num_channels", e.num_channels), F("errors", e.errors),
      IfAny("left_undone", e.left_undone));
}
void debug(std::string& o, const BinaryInputFormatChanged& e) {
  dbg(o, "BinaryInputFormatChanged", F("client_identifier", e.client_identifier),
      F("initial_format", e.initial_format), F("refreshed_format", e.refreshed_format));
}
// Writes only the kind name, with no braces, because this kind has no fields.
void debug(std::string& o, const NotImplemented&) {
  o += "NotImplemented";
}
void debug(std::string& o, const RequestOutcomeUnknown& e) {
  dbg(o, "RequestOutcomeUnknown", F("api_name", e.api_name),
      F("channel_identifier", e.channel_identifier), F("source_error", e.source_error),
      F("elastic", e.elastic));
}

// ---------------------------------------------------------------------------------------------
// Causes.

class FixedCause final : public ErrorCause {
 public:
  FixedCause(std::string message, std::string debug)
      : message_(std::move(message)), debug_(std::move(debug)) {}
  std::string message() const override { return message_; }
  std::string debug() const override { return debug_; }
  void append_message(std::string& out) const override { out += message_; }
  void append_debug(std::string& out) const override { out += debug_; }

 private:
  std::string message_;
  std::string debug_;
};

// Owns its own IngestError, moved in by the constructor, and renders both texts from it on every
// call without caching.
class IngestErrorCause final : public ErrorCause {
 public:
  explicit IngestErrorCause(IngestError e) : error_(std::move(e)) {}
  std::string message() const override { return error_.fmt_display(); }
  std::string debug() const override { return error_.fmt_debug(); }
  void append_message(std::string& out) const override { error_.append_display(out); }
  void append_debug(std::string& out) const override { error_.append_debug(out); }
  // ingest_error_of uses this to hand back the wrapped error; the reference is valid as long as
  // the cause object lives.
  const IngestError& error() const { return error_; }

 private:
  IngestError error_;
};

}  // namespace

// -----------------------------------------------------------------------------------------------

std::string_view error_code_of(ErrorKind kind) {
  // The free functions read the same table as the member functions below, so both always report
  // the same code and status for a kind.
  return info(kind).code;
}
std::uint16_t http_status_of(ErrorKind kind) {
  return info(kind).status;
}
std::string_view http_status_name_of(ErrorKind kind) {
  return info(kind).status_name;
}

std::string_view IngestError::error_code() const {
  return info(kind()).code;
}
std::uint16_t IngestError::http_status_code() const {
  return info(kind()).status;
}
std::string_view IngestError::http_status_name() const {
  return info(kind()).status_name;
}

// Appends the held alternative's message to out without clearing it first.
void IngestError::append_display(std::string& out) const {
  std::visit([&out](const auto& k) { display(out, k); }, v_);
}

std::string IngestError::fmt_display() const {
  std::string out;
  append_display(out);
  return out;
}

// Appends the held alternative's debug text to out without clearing it first.
void IngestError::append_debug(std::string& out) const {
  std::visit([&out](const auto& k) { debug(out, k); }, v_);
}

std::string IngestError::fmt_debug() const {
  std::string out;
  append_debug(out);
  return out;
}

// Only Fatal and InvalidArgument report a source here; the source_error and outcome fields of the
// other kinds are not returned.
SharedCause IngestError::source() const {
  if (const auto* f = std::get_if<Fatal>(&v_)) return f->source;
  if (const auto* a = std::get_if<InvalidArgument>(&v_)) return a->source;
  return nullptr;
}

// Builds {"error_code":…,"message":…,"http_status_code":N,"http_status_name":…}. The code and the
// status name come straight from the table and are written unescaped; none of those literals
// contains a quote or backslash. The reserve of 256 is only a hint.
void IngestError::append_serialized(std::string& out) const {
  const KindInfo& k = info(kind());
  out.reserve(out.size() + 256);
  out += R"({"error_code":")";
  out += k.code;
  out += R"(","message":")";
  // The message is written in place and escaped only when it holds a character that needs it,
  // which most messages do not.
  const std::size_t start = out.size();
  append_display(out);
  std::size_t i = start;
  while (i < out.size() && json_plain(static_cast<unsigned char>(out[i]))) ++i;
  if (i < out.size()) {
    // For a message a"b, the scan stops at the quote. The tail "b is copied out, out is cut back
    // to a, and the escaped tail is appended. The copy is needed because the tail's bytes in out
    // are removed by the resize before they are escaped.
    std::string tail(out, i);
    out.resize(i);
    append_json_escaped(out, tail);
  }
  out += R"(","http_status_code":)";
  // The status is written as a bare JSON number, unlike the other three values, which are strings.
  append_uint(out, k.status);
  out += R"(,"http_status_name":")";
  out += k.status_name;
  out += "\"}";
}

std::string IngestError::serialize() const {
  std::string out;
  append_serialized(out);
  return out;
}

SharedCause IngestError::into_cause() const {
  // The new cause holds its own copy of this error, so changes to the original afterwards do not
  // reach the cause.
  return std::make_shared<IngestErrorCause>(*this);
}

const IngestError* ingest_error_of(const ErrorCause* cause) {
  // Returns null for a null cause and for any cause that does not wrap an IngestError, such as the
  // plain-text causes made by make_cause.
  const auto* c = dynamic_cast<const IngestErrorCause*>(cause);
  return c ? &c->error() : nullptr;
}

// The caller supplies both texts, so the debug text need not be derived from the message.
SharedCause make_cause(std::string message, std::string debug) {
  return std::make_shared<FixedCause>(std::move(message), std::move(debug));
}

SharedCause make_cause(std::string message) {
  // The debug text is the quoted form of the message, which matches how debug_value prints other
  // strings.
  std::string debug = debug_quoted(message);
  return std::make_shared<FixedCause>(std::move(message), std::move(debug));
}

SharedCause make_cause(const std::error_code& ec) {
  std::string text = ec.message();
  // With ec.value() == 2, the message becomes the system text followed by " (os error 2)", and the
  // debug text becomes Os { code: 2, message: <quoted text> }.
  std::string message = text + " (os error " + std::to_string(ec.value()) + ")";
  std::string debug =
      "Os { code: " + std::to_string(ec.value()) + ", message: " + debug_quoted(text) + " }";
  return std::make_shared<FixedCause>(std::move(message), std::move(debug));
}

}  // namespace nv

// Builds the message text afresh on each call and formats it as a string_view, so width and
// alignment specs act on it as they would on any string.
fmt::format_context::iterator fmt::formatter<nv::IngestError>::format(
    const nv::IngestError& e, fmt::format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(e.fmt_display(), ctx);
}
