/*
 * Checks the error type through its public calls only. A table of one case per kind, built by
 * all_kinds(), is compared kind by kind against the enum index, the error code, the kind's own
 * HTTP status and reason phrase, the message text, the fmt formatter and the JSON form. Separate
 * tests then pin the debug text, how nested errors and optional causes extend both texts, JSON and
 * debug escaping, what clone() copies and what it shares, causes built from foreign errors, the
 * gmock matchers, and Result. internal_server_error() supplies one inner error whose display text
 * several nested expectations reuse.
 */
#include "prod/ingest_error.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/matchers.h"

namespace nv {
namespace {

using errors::CloseAllChannelsFailedError;
using errors::Fatal;
using errors::HttpRetriesExhaustedError;
using errors::InvalidArgument;
using ::testing::EndsWith;

// One row of the kind table: the error under test and what it must report. The row's position in
// the vector must equal the numeric value of `kind`.
struct KindCase {
  IngestError error;
  ErrorKind kind;
  std::string_view code;
  std::uint16_t status;
  std::string_view status_name;
  std::string message;
};

// Builds a new error on each call, so every row or test that nests it gets its own copy. The empty
// header map does not appear in the message. The 503 the service answered shows up in the text,
// while the kind's own status stays 500.
IngestError internal_server_error() {
  return IngestError{errors::NvApiInternalServerError{
      "insert_rows", 503, "ERR_X", "busy", "https://h/v2/streaming/x", {}}};
}

// Must return exactly kErrorKindCount rows in ErrorKind order, because the table test compares
// each row's index to its enumerator. A new kind therefore needs a row at its own position, not at
// the end.
std::vector<KindCase> all_kinds() {
  using namespace errors;  // NOLINT(google-build-using-namespace)
  // The display text of internal_server_error(). It is reused as the expected tail of the kinds
  // that wrap that error (HttpRetriesExhaustedError, InvalidChannelError), which shows that those
  // kinds embed the inner display text, not its debug text.
  const std::string inner_msg =
      "HTTP request failed with a retryable error for API insert_rows. HTTP 503, "
      "error_code=ERR_X, message=busy, url=https://h/v2/streaming/x";
  // Several rows cover edge cases. An empty channel identifier leaves a double space ("Channel
  // not found."). The largest uint64 value is printed in full. A zero status and empty strings are
  // printed as they are. A null cause reads "None" or "source: None", while a set one reads
  // Some("...") with the cause's debug text. The elastic-closed row uses the default
  // client_closed=true. The wait-for-flush rows show the status 408, and the last row is a
  // non-elastic RequestOutcomeUnknown, whose advice is to read the offset token.
  return {
      {IngestError::fatal("boom"), ErrorKind::Fatal, "Fatal", 500, "Internal Server Error",
       "Unexpected failure: boom, source: None"},
      {IngestError::non_fatal("meh"), ErrorKind::NonFatal, "NonFatal", 500, "Internal Server Error",
       "Unexpected failure that can be ignored: meh"},
      {MutexLockFailed{"channels"}, ErrorKind::MutexLockFailed, "MutexLockFailed", 500,
       "Internal Server Error", "Failed to acquire lock on channels"},
      {ConfigError{"port", "x", "Not a number."}, ErrorKind::ConfigError, "ConfigError", 400,
       "Bad Request",
       "Failed to process configuration input for key=port with value=x. Not a number."},
      {ChannelNotFound{""}, ErrorKind::ChannelNotFound, "ChannelNotFound", 404, "Not Found",
       "Channel  not found."},
      {InputChannelClosed{"DataProcessor", "D.S.P.c.ch"}, ErrorKind::InputChannelClosed,
       "InputChannelClosed", 409, "Conflict",
       "DataProcessor: Input channel D.S.P.c.ch has been closed down by its receiver."},
      {OutputChannelClosed{"Informer", "D.S.P.c.ch"}, ErrorKind::OutputChannelClosed,
       "OutputChannelClosed", 409, "Conflict",
       "Informer: Output channel D.S.P.c.ch has been closed down by its receiver."},
      {ChannelClosedByUser{"ch"}, ErrorKind::ChannelClosedByUser, "ChannelClosedByUser", 409,
       "Conflict", "Channel ch has been closed."},
      {ReceiverSaturated{"ch"}, ErrorKind::ReceiverSaturated, "ReceiverSaturated", 429,
       "Too Many Requests",
       "Inflight-data buffers for channel ch are running full and more append requests cannot be "
       "accepted at this point"},
      {MemoryThresholdExceededInContainer{"ch", 1, 2, 3, 4, 5, 6, 7, 8, 9},
       ErrorKind::MemoryThresholdExceededInContainer, "MemoryThresholdExceededInContainer", 429,
       "Too Many Requests",
       "Memory throttling limits reached. Incoming Request Size=9 KB. Throttling Threshold=1 MB "
       "OR 5%. Process Memory Used=2 MB (6%). Pod Memory Used=3 MB (7%). System Memory Used=4 MB "
       "(8%). Channel=ch"},
      {MemoryThresholdExceeded{"ch", 1, 2, 3, 4, 5, 6, 18446744073709551615ULL},
       ErrorKind::MemoryThresholdExceeded, "MemoryThresholdExceeded", 429, "Too Many Requests",
       "Memory throttling limits reached. Incoming Request Size=18446744073709551615 KB. "
       "Throttling Threshold=1 MB OR 4%. Process Memory Used=2 MB (5%). System Memory Used=3 MB "
       "(6%). Channel=ch"},
      {InvalidRequest{"E1", "bad"}, ErrorKind::InvalidRequest, "InvalidRequest", 400, "Bad Request",
       "Invalid request for E1: bad"},
      {InvalidArgument{"row_count", "must be positive", nullptr}, ErrorKind::InvalidArgument,
       "InvalidArgument", 400, "Bad Request",
       "Invalid argument for row_count: must be positive. Source: None"},
      {AuthTokenError{"D.S.P.c", "expired"}, ErrorKind::AuthTokenError, "AuthTokenError", 401,
       "Unauthorized", "Fail to create authorization token for D.S.P.c with error=expired"},
      {FileUploadError{"denied"}, ErrorKind::FileUploadError, "FileUploadError", 500,
       "Internal Server Error", "Fail to upload file to cloud provider: denied"},
      {internal_server_error(), ErrorKind::NvApiInternalServerError, "NvApiInternalServerError",
       500, "Internal Server Error", inner_msg},
      {NvApiUserError{"open_channel", 409, "E2", "conflict", "u"}, ErrorKind::NvApiUserError,
       "NvApiUserError", 400, "Bad Request",
       "HTTP request failed with a non-retryable error for API open_channel. HTTP 409, "
       "error_code=E2, message=conflict, url=u"},
      {NvApiPipeFailedOverError{"a", 410, "E3", "gone", "u"}, ErrorKind::NvApiPipeFailedOverError,
       "NvApiPipeFailedOverError", 410, "Gone",
       "HTTP request failed with a pipe fail over error for API a. Please recreate the client to "
       "do the fail over. HTTP 410, error_code=E3, message=gone, url=u"},
      {NvApiAuthError{"a", 0, "", "", "", {{"x-norvane-session", "s1"}}}, ErrorKind::NvApiAuthError,
       "NvApiAuthError", 401, "Unauthorized",
       "HTTP request failed with an authentication error for API a. HTTP 0, error_code=, "
       "message=, url="},
      {NvApiUnexpectedBehaviorError{"a", 200, "u", "no body"},
       ErrorKind::NvApiUnexpectedBehaviorError, "NvApiUnexpectedBehaviorError", 500,
       "Internal Server Error",
       "HTTP response from the service had unexpected behavior for API a. This is a fatal "
       "situation. HTTP 200, url=u, details=no body"},
      {HttpRetryableClientError{"E4", "a", "u", make_cause("timed out")},
       ErrorKind::HttpRetryableClientError, "HttpRetryableClientError", 503, "Service Unavailable",
       "Retryable HTTP client error on the client for API a. error_code=E4 url=u "
       "error=Some(\"timed out\")"},
      {HttpRetriesExhaustedError{"insert_rows", "u", internal_server_error().share()},
       ErrorKind::HttpRetriesExhaustedError, "HttpRetriesExhaustedError", 500,
       "Internal Server Error",
       "HTTP request failed after exhausting all retries: api_name: insert_rows, url: u, "
       "original_error: " +
           inner_msg},
      {HttpClientNonRetryableError{"E5", "a", "u", nullptr}, ErrorKind::HttpClientNonRetryableError,
       "HttpClientNonRetryableError", 400, "Bad Request",
       "Non-retryable HTTP client error for API a. error_code=E5 url=u error=None"},
      {InvalidChannelError{"ch", internal_server_error().into_cause()},
       ErrorKind::InvalidChannelError, "InvalidChannelError", 409, "Conflict",
       "Channel ch is in an invalid state. Please close and re-open the channel, and check the "
       "last committed offset token to start replaying any data that has not been committed. "
       "Inner Error: " +
           inner_msg},
      {ChannelAlreadyExists{"ch"}, ErrorKind::ChannelAlreadyExists, "ChannelAlreadyExists", 400,
       "Bad Request",
       "Channel ch has already been opened on the client. Please close the channel first before "
       "re-opening"},
      {ClosedChannelError{"ch"}, ErrorKind::ClosedChannelError, "ClosedChannelError", 409,
       "Conflict",
       "Channel ch is closed. Please close and re-open the channel, and check the last committed "
       "offset token to start replaying any data that has not been committed"},
      {ElasticChannelReservedName{"elastic"}, ErrorKind::ElasticChannelReservedName,
       "ElasticChannelReservedName", 400, "Bad Request",
       "Channel name 'elastic' is reserved for elastic channels. Use the elastic channel API "
       "instead."},
      {CannotDropElasticChannel{"elastic"}, ErrorKind::CannotDropElasticChannel,
       "CannotDropElasticChannel", 400, "Bad Request",
       "Cannot drop elastic channel 'elastic'. Close the client instead."},
      {ClosedElasticChannelError{"ch"}, ErrorKind::ClosedElasticChannelError,
       "ClosedElasticChannelError", 409, "Conflict",
       "Elastic channel 'ch' is closed because the client was closed."},
      {ElasticChannelAlreadyCached{"elastic"}, ErrorKind::ElasticChannelAlreadyCached,
       "ElasticChannelAlreadyCached", 409, "Conflict",
       "Elastic channel 'elastic' was concurrently created by another call. Retrying will return "
       "the cached instance."},
      {WaitForFlushNotSupportedForElasticChannel{"ch"},
       ErrorKind::WaitForFlushNotSupportedForElasticChannel,
       "WaitForFlushNotSupportedForElasticChannel", 400, "Bad Request",
       "Wait for flush is not supported for elastic channel 'ch'. Use the returned future from "
       "appendRow/appendRows instead."},
      {ChannelWaitForFlushTimeout{"ch", 30}, ErrorKind::ChannelWaitForFlushTimeout,
       "ChannelWaitForFlushTimeout", 408, "Request Timeout",
       "Wait for flush failed with timeout=30 seconds. Channel = ch"},
      {ClientWaitForFlushTimeout{"a, b", 5}, ErrorKind::ClientWaitForFlushTimeout,
       "ClientWaitForFlushTimeout", 408, "Request Timeout",
       "Wait for flush failed with timeout=5 seconds. Channels = [a, b]"},
      {InvalidClientError{"D.S.P.c", IngestError::non_fatal("x").into_cause()},
       ErrorKind::InvalidClientError, "InvalidClientError", 409, "Conflict",
       "Client D.S.P.c is in an invalid state. Please close and re-create the client. Then "
       "reopen all the channels belonging to the client, and check the last committed offset "
       "token to start replaying any data that has not been committed for each channel. Inner "
       "Error: Unexpected failure that can be ignored: x"},
      {ClosedClientError{"D.S.P.c"}, ErrorKind::ClosedClientError, "ClosedClientError", 409,
       "Conflict",
       "Client D.S.P.c is closed. Please close and re-create the client. Then reopen all the "
       "channels belonging to the client, and check the last committed offset token to start "
       "replaying any data that has not been committed for each channel."},
      {CloseAllChannelsFailedError{0, 3, {}}, ErrorKind::CloseAllChannelsFailedError,
       "CloseAllChannelsFailedError", 500, "Internal Server Error",
       "Failed to close 0 out of 3 channels: {}"},
      {BinaryInputFormatChanged{"D.S.P.c", "BASE64", "HEX"}, ErrorKind::BinaryInputFormatChanged,
       "BinaryInputFormatChanged", 409, "Conflict",
       "binary_input_format changed from BASE64 to HEX for client D.S.P.c. Client must be "
       "recreated."},
      {errors::NotImplemented{}, ErrorKind::NotImplemented, "NotImplemented", 400, "Bad Request",
       "Method not implemented"},
      {errors::RequestOutcomeUnknown{"insert_rows_elastic", "D.S.P.c.ch",
                                     make_cause("request timed out")},
       ErrorKind::RequestOutcomeUnknown, "RequestOutcomeUnknown", 500, "Internal Server Error",
       "The outcome of insert_rows_elastic for channel D.S.P.c.ch is unknown: the request was "
       "sent, but no answer told whether the service carried it out. Its rows may have been "
       "committed; read the channel's last committed offset token before replaying them. "
       "Reason: request timed out"},
  };
}

// An elastic channel has no committed offset token that would tell whether the rows were stored:
// the host is told to replay them and remove the duplicates downstream.
TEST(IngestErrorTest, AnElasticOutcomeUnknownSaysToReplayAndDeduplicate) {
  // elastic=true swaps the offset-token advice for the replay-and-deduplicate sentence. The cause
  // is an IngestError made by into_cause(), so its own display text follows "Reason:".
  const IngestError e{errors::RequestOutcomeUnknown{"insert_rows_elastic", "D.S.P.c.ch",
                                                    IngestError::non_fatal("x").into_cause(),
                                                    /*elastic=*/true}};
  EXPECT_EQ(e.fmt_display(),
            "The outcome of insert_rows_elastic for channel D.S.P.c.ch is unknown: the request was "
            "sent, but no answer told whether the service carried it out. Its rows may have been "
            "committed; an elastic channel keeps no offset token that would tell, and delivers at "
            "least once: replay them and remove duplicates downstream. Reason: Unexpected failure "
            "that can be ignored: x");
  // The bool field comes last in the debug form and is printed as a bare true, not quoted.
  EXPECT_THAT(e.fmt_debug(), ::testing::EndsWith("elastic: true }"));
}

// Each fact is checked twice, through the instance and through the static lookup by kind, so the
// per-instance answers and the by-kind tables must agree for every kind.
TEST(IngestErrorTest, EveryKindHasItsCodeStatusMessageAndJson) {
  const auto cases = all_kinds();
  // ASSERT, not EXPECT: if the count is wrong, the index comparisons below would test the wrong
  // kinds.
  ASSERT_EQ(cases.size(), kErrorKindCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Tags every failure inside the loop with the kind's code, so a mismatch names its row.
    SCOPED_TRACE(c.code);
    // Together with the next check, this ties the variant's alternative order, the enum order and
    // the table order to one another. With rows in this order, reordering any one of them fails
    // here.
    EXPECT_EQ(static_cast<std::size_t>(c.kind), i);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.error_code(), c.code);
    EXPECT_EQ(error_code_of(c.kind), c.code);
    EXPECT_EQ(c.error.http_status_code(), c.status);
    EXPECT_EQ(http_status_of(c.kind), c.status);
    EXPECT_EQ(c.error.http_status_name(), c.status_name);
    EXPECT_EQ(http_status_name_of(c.kind), c.status_name);
    EXPECT_EQ(c.error.fmt_display(), c.message);
    EXPECT_EQ(c.error.message(), c.message);
    // The fmt formatter must give the same text as fmt_display() and message().
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    // The expected JSON is built here: nlohmann::json's dump() quotes and escapes the message, so
    // the library's own escaping must match a standard encoder. The doubled braces are literal
    // braces in fmt. The field order is fixed, and the status is a bare number.
    EXPECT_EQ(c.error.serialize(),
              fmt::format(R"({{"error_code":"{}","message":{},)"
                          R"("http_status_code":{},"http_status_name":"{}"}})",
                          c.code, nlohmann::json(c.message).dump(), c.status, c.status_name));
  }
}

// An elastic channel closed on its own does not claim that its client was closed.
TEST(IngestErrorTest, ClosedElasticChannelSaysWhyItIsClosed) {
  // client_closed=false drops the "because the client was closed" clause. The next line relies on
  // the field's default of true.
  const IngestError own(errors::ClosedElasticChannelError{"ch", false});
  const IngestError with_client(errors::ClosedElasticChannelError{"ch"});
  EXPECT_EQ(own.message(), "Elastic channel 'ch' is closed.");
  EXPECT_EQ(with_client.message(), "Elastic channel 'ch' is closed because the client was closed.");
}

// append_serialized() extends the buffer and keeps what was already in it, so callers can build
// larger documents without a temporary string.
TEST(IngestErrorTest, SerializeAppendsToAnExistingBuffer) {
  std::string out = "prefix:";
  IngestError{errors::NotImplemented{}}.append_serialized(out);
  EXPECT_EQ(out, R"(prefix:{"error_code":"NotImplemented","message":"Method not implemented",)"
                 R"("http_status_code":400,"http_status_name":"Bad Request"})");
}

TEST(IngestErrorTest, JsonEscapesControlsButKeepsNonAscii) {
  const IngestError e = IngestError::non_fatal(
      std::string("q\" b\\ nl\n tab\t cr\r bs\b ff\f one\x01 us\x1f del\x7f é 日本 😀"));
  const std::string json = e.serialize();
  EXPECT_EQ(json, R"({"error_code":"NonFatal","message":"Unexpected failure that can be ignored: )"
                  R"(q\" b\\ nl\n tab\t cr\r bs\b ff\f one\u0001 us\u001f del)"
                  "\x7f é 日本 😀"
                  R"(","http_status_code":500,"http_status_name":"Internal Server Error"})");
  // Round trip: parsing the JSON gives back exactly the display text, so the escaping loses
  // nothing.
  const auto parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed["message"].get<std::string>(), e.fmt_display());
}

TEST(IngestErrorTest, JsonReplacesMalformedUtf8SoTheDocumentStaysValid) {
  // A lone continuation byte, a truncated sequence, an encoded surrogate and an overlong form:
  // one U+FFFD per maximal ill-formed subpart, as utf8_lossy() gives.
  const IngestError e = IngestError::non_fatal("a\x80 b\xE6\x97 c\xED\xA0\x80 d\xC0\xAF e");
  // Each malformed part is replaced before escaping, so the bytes written are valid UTF-8.
  const std::string json = e.serialize();
  // accept() only checks that the document parses. The JSON is streamed into the failure message
  // to show where it broke.
  EXPECT_TRUE(nlohmann::json::accept(json)) << json;
  // The truncated sequence yields a single replacement, while the surrogate and overlong forms
  // yield one per byte, following the maximal-subpart rule in the comment above.
  EXPECT_THAT(json,
              ::testing::HasSubstr("a\uFFFD b\uFFFD c\uFFFD\uFFFD\uFFFD d\uFFFD\uFFFD e"));
}

// Inside IsIngestError<K>, HasErrorCode matches the kind's own error_code field ("BAD"). Applied
// directly to an IngestError, it matches the kind's name instead ("NvApiUserError").
TEST(IngestErrorTest, MatchersNameTheKindAndTheCode) {
  using ::testing::Field;
  using ::testing::Not;
  using testing::HasErrorCode;
  using testing::IsIngestError;
  const IngestError user{errors::NvApiUserError{"open_channel", 409, "BAD", "m", "u"}};
  EXPECT_THAT(user, IsIngestError<errors::NvApiUserError>());
  EXPECT_THAT(user, IsIngestError<errors::NvApiUserError>(HasErrorCode("BAD")));
  EXPECT_THAT(user, Not(IsIngestError<errors::NvApiUserError>(HasErrorCode("OTHER"))));
  EXPECT_THAT(user, Not(IsIngestError<errors::Fatal>()));
  EXPECT_THAT(user, HasErrorCode("NvApiUserError"));
  // The matcher also accepts a Result that holds an error, and passes the kind's struct to an
  // inner field matcher.
  const Result<int> failed = std::unexpected(IngestError::fatal("boom"));
  EXPECT_THAT(failed, IsIngestError<errors::Fatal>(Field(&errors::Fatal::message, "boom")));
  // A Result that holds a value never matches, whatever kind is asked for.
  EXPECT_THAT(Result<int>(1), Not(IsIngestError<errors::Fatal>()));
}

TEST(IngestErrorTest, JsonEscapeOfPlainText) {
  std::string out;
  append_json_escaped(out, std::string_view("\0x", 2));
  EXPECT_EQ(out, "\\u0000x");
}

// An empty input still gives the two quotes.
TEST(IngestErrorTest, DebugQuotingEscapes) {
  EXPECT_EQ(debug_quoted(""), R"("")");
  EXPECT_EQ(debug_quoted(std::string("q\"b\\t\tr\rn\nz", 11) + std::string(1, '\0') +
                         "\x01\x7f\xC2\x85 é\xE2\x80\xA8 \xFF"),
            R"("q\"b\\t\tr\rn\nz\0\u{1}\u{7f}\u{85} é\u{2028} \u{fffd}")");
}

// The debug form is the kind name, then its fields in declaration order. Strings go through
// debug_quoted and numbers are bare.
TEST(IngestErrorTest, DebugTextOfFlatKinds) {
  EXPECT_EQ(IngestError{errors::ChannelNotFound{"D.S.P.c.ch"}}.fmt_debug(),
            R"(ChannelNotFound { channel_identifier: "D.S.P.c.ch" })");
  // A kind without fields prints its bare name, with no braces.
  EXPECT_EQ(IngestError{errors::NotImplemented{}}.fmt_debug(), "NotImplemented");
  // The quote inside the identifier is escaped, which shows that fields are quoted by
  // debug_quoted, not by plain wrapping.
  EXPECT_EQ((IngestError{errors::ChannelWaitForFlushTimeout{"c\"h", 30}}.fmt_debug()),
            R"(ChannelWaitForFlushTimeout { channel_identifier: "c\"h", timeout_in_seconds: 30 })");
  EXPECT_EQ(
      (IngestError{errors::MemoryThresholdExceededInContainer{"ch", 1, 2, 3, 4, 5, 6, 7, 8, 9}}
           .fmt_debug()),
      R"(MemoryThresholdExceededInContainer { channel_identifier: "ch", )"
      R"(mem_throttle_threshold_mb: 1, mem_used_mb: 2, pod_mem_used: 3, system_mem_used: 4, )"
      R"(mem_throttle_threshold_percentage: 5, process_mem_used_percentage: 6, )"
      R"(pod_mem_used_percentage: 7, system_mem_used_percentage: 8, current_request_size_kb: 9 })");
  // InvalidArgument always prints its cause field. A null one reads None in the debug text and
  // "Source: None" in the display text.
  const IngestError no_cause{InvalidArgument{"row_count", "must be positive", nullptr}};
  EXPECT_EQ(no_cause.fmt_debug(),
            R"(InvalidArgument { argument_name: "row_count", message: "must be positive", )"
            R"(source: None })");
  EXPECT_THAT(no_cause.fmt_debug(), EndsWith("source: None }"));
}

// Covers how errors nest through share(), into_cause() and the error maps, and how optional
// trailing causes extend both texts without changing kind, code or status.
TEST(IngestErrorTest, DebugTextOfNestedAndSharedErrors) {
  const IngestError with_headers{errors::NvApiInternalServerError{
      "insert_rows", 503, "E", "busy", "u", {{"x-norvane-session", "s1"}}}};
  // The header map prints with quoted keys and values inside braces.
  EXPECT_EQ(with_headers.fmt_debug(),
            R"(NvApiInternalServerError { api_name: "insert_rows", http_status_code: 503, )"
            R"(error_code: "E", message: "busy", url: "u", )"
            R"(response_headers: {"x-norvane-session": "s1"} })");

  // original_error is never null, so its debug text is embedded directly, with no Some(...) around
  // it.
  const IngestError exhausted{HttpRetriesExhaustedError{"insert_rows", "u", with_headers.share()}};
  EXPECT_EQ(exhausted.fmt_debug(),
            R"(HttpRetriesExhaustedError { api_name: "insert_rows", url: "u", original_error: )" +
                with_headers.fmt_debug() + " }");

  // What the spent attempts may have done follows the original error, in both forms.
  const IngestError told{HttpRetriesExhaustedError{"insert_rows", "u", with_headers.share(),
                                                   make_cause("the service may have dropped it")}};
  // A set outcome is appended to the display text after "; ", using the cause's message.
  EXPECT_EQ(told.fmt_display(), exhausted.fmt_display() + "; the service may have dropped it");
  // In the debug text the outcome is printed as Some(...) around the cause's debug form, which for
  // make_cause(message) is the quoted message.
  EXPECT_EQ(told.fmt_debug(),
            R"(HttpRetriesExhaustedError { api_name: "insert_rows", url: "u", original_error: )" +
                with_headers.fmt_debug() + R"(, outcome: Some("the service may have dropped it") })");

  // A call that the client's close ended says what its attempts reached; the closed error of a
  // client is as it was without it. Kind, code and status stay.
  const IngestError closed{errors::ClosedClientError{"D.S.P.c"}};
  // A set source_error appends a sentence to the display text. Unlike InvalidArgument, a null
  // source_error is left out of the debug text entirely.
  const IngestError ended{errors::ClosedClientError{"D.S.P.c", make_cause("its attempt had gone out")}};
  EXPECT_EQ(ended.fmt_display(),
            closed.fmt_display() +
                " The call was under way when the client was closed: its attempt had gone out");
  EXPECT_EQ(closed.fmt_debug(), R"(ClosedClientError { client_identifier: "D.S.P.c" })");
  EXPECT_EQ(ended.fmt_debug(), R"(ClosedClientError { client_identifier: "D.S.P.c", )"
                               R"(source_error: Some("its attempt had gone out") })");
  // The added cause changes neither the code nor the status, and the JSON message carries the
  // extended text.
  EXPECT_EQ(ended.error_code(), "ClosedClientError");
  EXPECT_EQ(ended.http_status_code(), 409);
  EXPECT_EQ(nlohmann::json::parse(ended.serialize()).at("message"), ended.fmt_display());

  // A wrapped IngestError shows its own texts wherever the cause is shown.
  const IngestError fatal = IngestError::fatal("outer", exhausted.into_cause());
  // Fatal shows its source as Some(...) around the source's debug text, and its display text also
  // uses that debug text, not the source's display.
  EXPECT_EQ(fatal.fmt_debug(),
            R"(Fatal { message: "outer", source: Some()" + exhausted.fmt_debug() + ") }");
  EXPECT_EQ(fatal.fmt_display(),
            "Unexpected failure: outer, source: Some(" + exhausted.fmt_debug() + ")");

  // InvalidClientError's cause is never null, so it is printed unwrapped. The display text uses
  // the inner display after "Inner Error: ", while the debug text uses the inner debug form.
  const IngestError invalid{errors::InvalidClientError{"D.S.P.c", fatal.into_cause()}};
  EXPECT_EQ(invalid.fmt_debug(), R"(InvalidClientError { client_identifier: "D.S.P.c", )"
                                 R"(source_error: )" +
                                     fatal.fmt_debug() + " }");
  EXPECT_THAT(invalid.fmt_display(), EndsWith("Inner Error: " + fatal.fmt_display()));

  // With two texts, make_cause's debug text is used verbatim and unquoted inside Some(...).
  const IngestError retryable{
      errors::HttpRetryableClientError{"E", "a", "u", make_cause("reset", "Io(Reset)")}};
  EXPECT_EQ(retryable.fmt_debug(), R"(HttpRetryableClientError { error_code: "E", api_name: "a", )"
                                   R"(url: "u", source_error: Some(Io(Reset)) })");

  // ErrorMap is a std::map, so entries print in key order. emplace builds each IngestError through
  // the implicit constructor from a kind.
  ErrorMap failed;
  failed.emplace("ch1", errors::ChannelNotFound{"x"});
  failed.emplace("ch2", IngestError::non_fatal("y"));
  const IngestError close_all{CloseAllChannelsFailedError{2, 5, std::move(failed)}};
  EXPECT_EQ(close_all.fmt_debug(),
            R"(CloseAllChannelsFailedError { num_errors: 2, num_channels: 5, errors: )"
            R"({"ch1": ChannelNotFound { channel_identifier: "x" }, )"
            R"("ch2": NonFatal { message: "y" }} })");
  // The display text of CloseAllChannelsFailedError embeds its error map in debug form.
  EXPECT_EQ(close_all.fmt_display(),
            R"(Failed to close 2 out of 5 channels: {"ch1": ChannelNotFound { )"
            R"(channel_identifier: "x" }, "ch2": NonFatal { message: "y" }})");

  // What the client's close left undone of the channels it stopped follows, by name.
  ErrorMap timed_out;
  timed_out.emplace("ch1", errors::ChannelWaitForFlushTimeout{"x", 3});
  // A non-empty left_undone adds a sentence naming each channel. Its values are unquoted in the
  // display text and quoted in the debug text.
  const IngestError stopped{CloseAllChannelsFailedError{
      1, 1, std::move(timed_out), {{"ch1", "its rows were given up"}}}};
  EXPECT_EQ(stopped.fmt_display(),
            R"(Failed to close 1 out of 1 channels: {"ch1": ChannelWaitForFlushTimeout { )"
            R"(channel_identifier: "x", timeout_in_seconds: 3 }}. The client's close then )"
            R"(stopped them, which left: "ch1": its rows were given up)");
  EXPECT_THAT(stopped.fmt_debug(),
              EndsWith(R"(, left_undone: {"ch1": "its rows were given up"} })"));

  // A close with drop that could not drop says what became of the drop; without one, the closed
  // error is as it was. Kind, code and status stay.
  const IngestError plain{errors::ClosedChannelError{"D.S.P.c.ch"}};
  // A set source_error appends ". The drop asked of it: " and the cause's message. Like
  // ClosedClientError, a null one leaves the debug text without the field.
  const IngestError no_drop{errors::ClosedChannelError{"D.S.P.c.ch", make_cause("none was sent")}};
  EXPECT_EQ(no_drop.fmt_display(), plain.fmt_display() + ". The drop asked of it: none was sent");
  EXPECT_EQ(no_drop.fmt_debug(), R"(ClosedChannelError { channel_identifier: "D.S.P.c.ch", )"
                                 R"(source_error: Some("none was sent") })");
  EXPECT_EQ(plain.fmt_debug(), R"(ClosedChannelError { channel_identifier: "D.S.P.c.ch" })");
  // Closed on its own (client_closed=false), with a drop cause: the shorter sentence is followed
  // by the same drop clause.
  const IngestError elastic{errors::ClosedElasticChannelError{"D.S.P.c.ch", false,
                                                              make_cause("none was sent")}};
  EXPECT_EQ(elastic.fmt_display(),
            "Elastic channel 'D.S.P.c.ch' is closed. The drop asked of it: none was sent");
  EXPECT_EQ(no_drop.error_code(), "ClosedChannelError");
  EXPECT_EQ(no_drop.http_status_code(), 409);
}

// source() returns the stored handle itself (same pointer) for Fatal and InvalidArgument. Kinds
// that hold a cause under source_error still return null.
TEST(IngestErrorTest, SourceIsOnlyTheCauseOfFatalAndInvalidArgument) {
  const SharedCause cause = make_cause("io");
  EXPECT_EQ(IngestError::fatal("x").source(), nullptr);
  EXPECT_EQ(IngestError::fatal("x", cause).source(), cause);
  EXPECT_EQ((IngestError{InvalidArgument{"a", "m", cause}}.source()), cause);
  EXPECT_EQ((IngestError{errors::InvalidChannelError{"ch", cause}}.source()), nullptr);
  EXPECT_EQ((IngestError{errors::HttpRetryableClientError{"E", "a", "u", cause}}.source()),
            nullptr);
}

// Two levels of nested error maps show that clone() copies map entries at every depth.
TEST(IngestErrorTest, CloneCopiesErrorMapsDeeplyAndSharesHandles) {
  const SharedCause cause = make_cause("disk full");
  ErrorMap inner;
  inner.emplace("deep", IngestError::fatal("inner", cause));
  ErrorMap failed;
  failed.emplace("ch1", IngestError{CloseAllChannelsFailedError{1, 1, std::move(inner)}});
  const IngestError original{CloseAllChannelsFailedError{1, 2, std::move(failed)}};

  const IngestError copy = original.clone();
  EXPECT_EQ(copy.fmt_debug(), original.fmt_debug());
  const auto& a = original.get_if<CloseAllChannelsFailedError>()->errors.at("ch1");
  const auto& b = copy.get_if<CloseAllChannelsFailedError>()->errors.at("ch1");
  // Different addresses prove that the nested IngestError in the map was copied, not shared.
  EXPECT_NE(&a, &b);
  const auto& a_deep = a.get_if<CloseAllChannelsFailedError>()->errors.at("deep");
  const auto& b_deep = b.get_if<CloseAllChannelsFailedError>()->errors.at("deep");
  EXPECT_NE(&a_deep, &b_deep);
  // Causes are shared, never copied, at any depth.
  EXPECT_EQ(a_deep.source(), cause);
  EXPECT_EQ(b_deep.source(), cause);
}

// The inner error is held through a shared handle, so clone() must not duplicate it.
TEST(IngestErrorTest, CloneSharesTheOriginalErrorOfExhaustedRetries) {
  const SharedIngestError inner = internal_server_error().share();
  const IngestError original{HttpRetriesExhaustedError{"a", "u", inner}};
  // Taken after `original` exists, so the count already includes its handle. A clone must add
  // exactly one.
  const long before = inner.use_count();
  const IngestError copy = original.clone();
  EXPECT_EQ(copy.get_if<HttpRetriesExhaustedError>()->original_error, inner);
  EXPECT_EQ(inner.use_count(), before + 1);
}

// into_cause() wraps the error so that ingest_error_of() can recover it from a plain ErrorCause
// pointer.
TEST(IngestErrorTest, IntoCauseKeepsTheErrorReachable) {
  const IngestError e = internal_server_error();
  const SharedCause c = e.into_cause();
  EXPECT_EQ(c->message(), e.fmt_display());
  EXPECT_EQ(c->debug(), e.fmt_debug());
  const IngestError* back = ingest_error_of(c.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->kind(), ErrorKind::NvApiInternalServerError);
  // A cause not made by into_cause() yields null.
  EXPECT_EQ(ingest_error_of(make_cause("x").get()), nullptr);
  // A null cause pointer yields null rather than failing.
  EXPECT_EQ(ingest_error_of(nullptr), nullptr);
}

// make_cause(message) keeps the message as given and builds the debug text by quoting it with
// escapes.
TEST(IngestErrorTest, ForeignCauses) {
  const SharedCause quoted = make_cause("conn \"reset\"");
  EXPECT_EQ(quoted->message(), "conn \"reset\"");
  EXPECT_EQ(quoted->debug(), R"("conn \"reset\"")");

  // The expected code and text are those that std::error_code reports for this errc on the
  // platform, formatted with the "os error" suffix and the Os { ... } debug form.
  const SharedCause os = make_cause(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(os->message(), "No such file or directory (os error 2)");
  EXPECT_EQ(os->debug(), R"(Os { code: 2, message: "No such file or directory" })");
}

// Result<T> is std::expected, so a failing call returns std::unexpected holding the error.
TEST(IngestErrorTest, ResultCarriesTheError) {
  const auto fail = []() -> Result<int> {
    return std::unexpected(IngestError{errors::ClosedChannelError{"ch"}});
  };
  const Result<int> r = fail();
  ASSERT_FALSE(r);
  // is<K>() tests which alternative the variant holds.
  EXPECT_TRUE(r.error().is<errors::ClosedChannelError>());
  EXPECT_FALSE(r.error().is<errors::ChannelNotFound>());
}

}  // namespace
}  // namespace nv
