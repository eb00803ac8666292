// The identity of one client: database, schema, pipe and client name, plus a random client id.
// A plain value, read from any thread: copied into every component that names the client in its
// logs and errors.
// Its text form, the four names joined by dots, is the one way a client is named in text.
#pragma once

#include <fmt/core.h>

#include <string>

namespace nv {

struct ClientIdentifier {
  std::string db_name;
  std::string schema_name;
  std::string pipe_name;
  std::string client_name;
  // A random version-4 UUID made with the identity; reported with telemetry, never printed
  // in the text form.
  std::string client_id;

  ClientIdentifier() = default;
  // Draws a fresh client_id, so two clients with the same names still differ.
  ClientIdentifier(std::string db_name, std::string schema_name, std::string pipe_name,
                   std::string client_name);
  ClientIdentifier(std::string db_name, std::string schema_name, std::string pipe_name,
                   std::string client_name, std::string client_id);

  // Appends "db.schema.pipe.client" to `out`; names are written unchanged, dots included.
  void fmt_display(std::string& out) const;
  std::string to_string() const;

  bool operator==(const ClientIdentifier&) const = default;
};

}  // namespace nv

// fmt::format("client={}", id) writes the dotted text form.
template <>
struct fmt::formatter<nv::ClientIdentifier> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const nv::ClientIdentifier& id,
                                       fmt::format_context& ctx) const;
};
