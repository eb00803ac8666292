// The result envelope every Java native method returns as text: {"Ok":<value>} for a success or
// {"Err":<error object>} for a failure, written compactly. When the envelope cannot be written
// (a text that JSON cannot carry), the text is the bare error object of Fatal
// "can not serialize ingest result into String" instead, and "{}" if even that fails.
// Pure functions; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "prod/ingest_error.h"
#include "util/json/json_writer.h"

namespace nv {

// {"Ok":null}
std::string ingest_result_ok();
// {"Ok":true} / {"Ok":false}
std::string ingest_result_ok(bool value);
// {"Ok":"<text, JSON-escaped>"}
std::string ingest_result_ok_text(std::string_view text);
// {"Ok":<record>}: `write_value` writes exactly one JSON value with the writer.
std::string ingest_result_ok_record(const std::function<void(json::Writer&)>& write_value);
// {"Err":{"error_code":..,"message":..,"http_status_code":..,"http_status_name":..}}
std::string ingest_result_err(const IngestError& error);

// A result of a call without a value, as its envelope.
std::string ingest_result_of(const Result<void>& result);

// The fallback chain, exposed for tests: the text for a failed envelope write whose failure is
// `cause`; `error_json` writes the Fatal's object (a failing one yields "{}").
std::string ingest_result_fallback(
    SharedCause cause,
    const std::function<bool(const IngestError&, std::string&)>& error_json = nullptr);

}  // namespace nv
