// The C interface's client functions: new_client hands out a registered handle, destroy_client
// gives it back. A handle is looked up before use, so a bogus or twice-destroyed one is refused.
#include <cxxabi.h>
#include <cstring>
#include <string>
#include <utility>

#include "bindings_common/argument_limits.h"
#include "bindings_common/client_config.h"
#include "bindings_common/client_creation.h"
#include "bindings_common/handles.h"
#include "nv_ingest.h"
#include "quenzel/c_text.h"
#include "util/log/log.h"
#include "util/text/secret.h"

namespace nv {
namespace {

constexpr std::string_view kLogTarget = "core";

// Refuses a text above its limit before anything reads or copies it whole.
Result<void> check_sizes(const char* client_name, const char* db_name, const char* schema_name,
                         const char* pipe_name, const char* profile_json, const char* properties) {
  const std::pair<const char*, const char*> names[] = {
      {client_name, "client_name"}, {db_name, "db_name"},           {schema_name, "schema_name"},
      {pipe_name, "pipe_name"},     {profile_json, "profile_json"},
  };
  for (const auto& [text, argument] : names) {
    if (auto length = c_text_length(text, argument, kMaxNameBytes); !length) {
      return std::unexpected(std::move(length).error());
    }
  }
  if (auto length = c_text_length(properties, "properties", kMaxTextBytes); !length) {
    // Named as the other front ends name a map of the same entries: the key of a value too long
    // for the limit, or of the longest value when only the whole passes it. The host's text is
    // read, not copied.
    return std::unexpected(properties_text_too_long(properties));
  }
  return {};
}

// How far below new_client's frame the thread's stack is cleared: the creation reaches about
// 7 KiB below it in an optimised build, 13 KiB in a debug one and 22 KiB with AddressSanitizer.
constexpr std::size_t kCreationStackBytes = 64 * 1024;

// new_client's work, in a frame of its own below the entry point's, so that all of it is
// cleared once it has returned.
[[gnu::noinline]] NvClient* create_client(const char* client_name, const char* db_name,
                                          const char* schema_name, const char* pipe_name,
                                          const char* profile_json, const char* properties) {
  try {
    NV_LOG_INFO(kLogTarget, "Executing new_client");
    // The C host receives only NULL, so each failure is logged at error level with the error's
    // text, which names the argument, the configuration key or the file path at fault.
    if (auto sized =
            check_sizes(client_name, db_name, schema_name, pipe_name, profile_json, properties);
        !sized) {
      NV_LOG_ERROR(kLogTarget, "new_client: {}", sized.error().fmt_display());
      return nullptr;
    }
    ConfigProperties props;
    if (properties != nullptr) {
      auto parsed = parse_properties_map(properties);
      if (!parsed) {
        NV_LOG_ERROR(kLogTarget, "new_client: properties: {}", parsed.error().fmt_display());
        return nullptr;
      }
      props = std::move(*parsed);
    }
    ClientIdentifier identity(c_text(db_name), c_text(schema_name), c_text(pipe_name),
                              c_text(client_name));
    const std::string client = identity.to_string();
    auto created = new_client_internal(std::move(identity), c_text(profile_json), std::move(props),
                                       /*is_table_mode=*/false, kCCallbackThreads);
    if (!created) {
      NV_LOG_ERROR(kLogTarget, "new_client: the client was not created: {} client={}",
                   created.error().fmt_display(), client);
      return nullptr;
    }
    return reinterpret_cast<NvClient*>(handle_give(std::move(created->client)));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace
}  // namespace nv

extern "C" {

NvClient* new_client(const char* client_name, const char* db_name, const char* schema_name,
                     const char* pipe_name, const char* profile_json, const char* properties) {
  NvClient* client =
      nv::create_client(client_name, db_name, schema_name, pipe_name, profile_json, properties);
  // The creation read the profile file and the properties text on this thread, secrets
  // included: neither the frames it left nor the registers keep them once the host has the
  // client (ADR 0147).
  nv::wipe_stack_below_this_frame(nv::kCreationStackBytes);
  nv::wipe_vector_registers();
  return client;
}

void destroy_client(NvClient* client) {
  if (client == nullptr) return;
  try {
    auto released =
        nv::handle_release<nv::IngestClient>(reinterpret_cast<std::uint64_t>(client), "client_ptr");
    if (!released) {
      NV_LOG_WARN(nv::kLogTarget, "destroy_client: {}", released.error().fmt_display());
    }
    // The last reference, if this was it, goes here: the client stops its tasks.
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

}  // extern "C"
