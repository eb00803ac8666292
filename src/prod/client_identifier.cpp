/*
 * Builds client identities and writes their dotted text form. The four-name constructor delegates
 * to the five-name one with a fresh UUID. to_string and the fmt formatter both go through
 * fmt_display, so all three text paths give the same string.
 */
#include "prod/client_identifier.h"

#include <fmt/format.h>

#include <utility>

#include "util/text/uuid.h"

namespace nv {

ClientIdentifier::ClientIdentifier(std::string db_name, std::string schema_name,
                                   std::string pipe_name, std::string client_name)
    : ClientIdentifier(std::move(db_name), std::move(schema_name), std::move(pipe_name),
                       std::move(client_name), new_uuid_v4()) {}

ClientIdentifier::ClientIdentifier(std::string db_name, std::string schema_name,
                                   std::string pipe_name, std::string client_name,
                                   std::string client_id)
    : db_name(std::move(db_name)),
      schema_name(std::move(schema_name)),
      pipe_name(std::move(pipe_name)),
      client_name(std::move(client_name)),
      client_id(std::move(client_id)) {}

void ClientIdentifier::fmt_display(std::string& out) const {
  // Reserves room for the four names plus three dots in one step. For "DB1", "PUBLIC", "MY_PIPE",
  // "c1" that is 3+6+7+2+3 = 21 more bytes, so the appends below do not reallocate.
  out.reserve(out.size() + db_name.size() + schema_name.size() + pipe_name.size() +
              client_name.size() + 3);
  out += db_name;
  out += '.';
  out += schema_name;
  out += '.';
  out += pipe_name;
  out += '.';
  out += client_name;
}

std::string ClientIdentifier::to_string() const {
  std::string out;
  fmt_display(out);
  return out;
}

}  // namespace nv

fmt::format_context::iterator fmt::formatter<nv::ClientIdentifier>::format(
    const nv::ClientIdentifier& id, fmt::format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
}
