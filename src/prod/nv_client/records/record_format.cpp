/*
 * Builds the "Name { field: value, ... }" debug text. Each typed method turns its value into text
 * and passes it to field, which adds the separator and the "name: value" pair, and finish closes
 * the text. Optional values become None or Some(...), and secrets become <redacted> without ever
 * reading their content.
 */
#include "prod/nv_client/records/record_format.h"

#include "prod/ingest_error.h"

namespace nv {

DebugStruct& DebugStruct::field(std::string_view name, std::string_view raw) {
  // The constructor leaves "X {". The first field adds " a: 1", giving "X { a: 1"; later ones add
  // ", b: 2". finish then gives "X { a: 1, b: 2 }", or "X {}" when no field was added.
  out_ += any_ ? ", " : " ";
  any_ = true;
  out_ += name;
  out_ += ": ";
  out_ += raw;
  return *this;
}

DebugStruct& DebugStruct::text(std::string_view name, std::string_view v) {
  // Quoting and escaping are left to debug_quoted.
  return field(name, debug_quoted(v));
}

DebugStruct& DebugStruct::text(std::string_view name, const std::optional<std::string>& v) {
  if (!v) return field(name, "None");
  return field(name, "Some(" + debug_quoted(*v) + ")");
}

DebugStruct& DebugStruct::boolean(std::string_view name, bool v) {
  return field(name, v ? "true" : "false");
}

DebugStruct& DebugStruct::boolean(std::string_view name, const std::optional<bool>& v) {
  if (!v) return field(name, "None");
  return field(name, *v ? "Some(true)" : "Some(false)");
}

DebugStruct& DebugStruct::number(std::string_view name, std::uint64_t v) {
  return field(name, std::to_string(v));
}

DebugStruct& DebugStruct::number(std::string_view name, std::int64_t v) {
  return field(name, std::to_string(v));
}

DebugStruct& DebugStruct::number(std::string_view name, const std::optional<std::uint64_t>& v) {
  if (!v) return field(name, "None");
  return field(name, "Some(" + std::to_string(*v) + ")");
}

DebugStruct& DebugStruct::number(std::string_view name, const std::optional<std::int64_t>& v) {
  if (!v) return field(name, "None");
  return field(name, "Some(" + std::to_string(*v) + ")");
}

// The value is not named and is never read, so only the field name reaches the text.
DebugStruct& DebugStruct::secret(std::string_view name, std::string_view) {
  return field(name, "<redacted>");
}

DebugStruct& DebugStruct::secret(std::string_view name, const std::optional<std::string>& v) {
  // Presence is still shown: Some(<redacted>) for a set value, None for an absent one.
  return field(name, v ? "Some(<redacted>)" : "None");
}

std::string DebugStruct::finish() {
  out_ += any_ ? " }" : "}";
  // out_ is moved out, so finish gives the full text only once per builder.
  return std::move(out_);
}

}  // namespace nv
