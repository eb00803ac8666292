// The C interface's client functions: new_client hands out a registered handle, destroy_client
// gives it back. A handle is looked up before use, so a bogus or twice-destroyed one is refused.
// Both do their work on a thread of the library's own (own_thread.h); the host's thread waits.
#include <cxxabi.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "bindings_common/argument_limits.h"
#include "bindings_common/client_config.h"
#include "bindings_common/client_creation.h"
#include "bindings_common/handles.h"
#include "nv_ingest.h"
#include "quenzel/c_text.h"
#include "quenzel/own_thread.h"
#include "util/log/log.h"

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

// new_client's work: it reads the profile file, the properties and the key, secrets included.
NvClient* create_client(const char* client_name, const char* db_name, const char* schema_name,
                        const char* pipe_name, const char* profile_json, const char* properties) {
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

// destroy_client's work: gives the handle's reference back, and with the last one the client's
// teardown runs here (its tasks stopped, libcurl's multi handles cleaned up, their connections
// closed).
void release_client(NvClient* client) {
  try {
    auto released =
        handle_release<IngestClient>(reinterpret_cast<std::uint64_t>(client), "client_ptr");
    if (!released) {
      NV_LOG_WARN(kLogTarget, "destroy_client: {}", released.error().fmt_display());
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

}  // namespace
}  // namespace nv

extern "C" {

NvClient* new_client(const char* client_name, const char* db_name, const char* schema_name,
                     const char* pipe_name, const char* profile_json, const char* properties) {
  try {
    const nv::CancellationDisabled not_cancelled;
    // The creation reads the profile file, the properties and the key on a thread of the
    // library's, whose stack and registers are wiped when it ends: neither this thread's stack
    // nor its registers ever hold a secret (ADR 0149). Never on this thread's stack: a thread or
    // a mapping that cannot be had fails the call.
    NvClient* made = nullptr;
    auto create = [&] {
      made =
          nv::create_client(client_name, db_name, schema_name, pipe_name, profile_json, properties);
    };
    if (const int failed = nv::run_on_own_thread(create); failed != 0) {
      NV_LOG_ERROR(nv::kLogTarget,
                   "new_client: could not start the thread that creates the client: {}",
                   std::strerror(failed));
      return nullptr;
    }
    return made;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return nullptr;
  }
}

void destroy_client(NvClient* client) {
  if (client == nullptr) return;
  try {
    const nv::CancellationDisabled not_cancelled;
    // The last reference's teardown reaches through libcurl and OpenSSL, whose depth is not the
    // library's to bound, so it runs on a thread of the library's as the creation does (ADR 0152).
    auto release = [client] { nv::release_client(client); };
    if (const int failed = nv::run_on_own_thread(release); failed != 0) {
      NV_LOG_WARN(nv::kLogTarget,
                  "destroy_client: could not start the thread that lets the client go ({}); it "
                  "goes on the calling thread",
                  std::strerror(failed));
      release();
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

}  // extern "C"
