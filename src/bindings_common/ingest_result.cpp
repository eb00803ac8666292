/*
 * Builds the text envelopes that native methods hand back across the language boundary. Null and
 * boolean successes are fixed literals. Text and record successes run a JSON writer that appends
 * directly after the "Ok" prefix, and errors append their own serialization after the "Err"
 * prefix. If the writer reports a failure, write_ok discards the partial text and returns the
 * fallback, which serializes a Fatal error wrapping the writer's cause.
 */
#include "bindings_common/ingest_result.h"

namespace nv {
namespace {

constexpr std::string_view kOkOpen = R"({"Ok":)";
constexpr std::string_view kErrOpen = R"({"Err":)";

std::string write_ok(const std::function<void(json::Writer&)>& write_value) {
  std::string out(kOkOpen);
  json::Writer writer(out);
  write_value(writer);
  // The partial buffer is thrown away and the fallback is returned as a bare error object, not
  // inside an envelope, so the caller sees a top-level error_code instead of an "Ok" or "Err" key.
  if (!writer.ok()) return ingest_result_fallback(writer.status().error().into_cause());
  out += '}';
  return out;
}

}  // namespace

std::string ingest_result_fallback(
    SharedCause cause, const std::function<bool(const IngestError&, std::string&)>& error_json) {
  const auto fatal = IngestError::fatal("can not serialize ingest result into String",
                                        std::move(cause));
  std::string out;
  if (error_json) {
    // When a custom writer is given and it reports failure, "{}" is returned even if it had
    // already put text into out.
    if (!error_json(fatal, out)) return "{}";
    return out;
  }
  fatal.append_serialized(out);
  return out;
}

std::string ingest_result_ok() { return std::string(kOkOpen) + "null}"; }

std::string ingest_result_ok(bool value) {
  return std::string(kOkOpen) + (value ? "true}" : "false}");
}

std::string ingest_result_ok_text(std::string_view text) {
  return write_ok([text](json::Writer& w) { w.string(text); });
}

std::string ingest_result_ok_record(const std::function<void(json::Writer&)>& write_value) {
  return write_ok(write_value);
}

std::string ingest_result_err(const IngestError& error) {
  // The error's JSON form replaces text that is not UTF-8, so it always writes.
  std::string out(kErrOpen);
  error.append_serialized(out);
  out += '}';
  return out;
}

std::string ingest_result_of(const Result<void>& result) {
  return result ? ingest_result_ok() : ingest_result_err(result.error());
}

}  // namespace nv
