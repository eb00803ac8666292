// The C interface's client functions: new_client hands out a registered handle, destroy_client
// gives it back. A handle is looked up before use, so a bogus or twice-destroyed one is refused.
#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bindings_common/argument_limits.h"
#include "bindings_common/client_config.h"
#include "bindings_common/client_creation.h"
#include "bindings_common/handles.h"
#include "nv_ingest.h"
#include "quenzel/c_text.h"
#include "util/log/log.h"
#include "util/runtime/runtime.h"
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

// The least stack of the thread that runs the creation. The creation reaches at most 12 KiB
// below the thread's entry in a debug build, 8 KiB in an optimised one and 11 KiB with
// AddressSanitizer; glibc keeps the thread's descriptor and the static thread-local storage of
// the loaded objects at the top, about 11 KiB.
constexpr std::size_t kMinCreationStackBytes = 256 * 1024;

// The creation thread's stack: the size the process gives a new thread by default (the host's
// own threads get it, and its static thread-local storage fits there), at least the least above,
// in whole pages. Only the pages the thread touches are backed.
std::size_t creation_stack_bytes(std::size_t page) {
  std::size_t size = 0;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    if (pthread_attr_getstacksize(&attr, &size) != 0) size = 0;
    pthread_attr_destroy(&attr);
  }
  size = std::max(size, kMinCreationStackBytes);
  return (size + page - 1) / page * page;
}

// new_client's arguments, the host thread's signal mask and the client made.
struct Creation {
  const char* client_name;
  const char* db_name;
  const char* schema_name;
  const char* pipe_name;
  const char* profile_json;
  const char* properties;
  sigset_t host_mask;
  NvClient* client = nullptr;
};

// The creation thread's entry. It runs with every signal blocked, so that no host signal handler
// runs on the library's stack; what it starts for host code takes the host thread's mask.
void* run_creation(void* arg) {
  auto* c = static_cast<Creation*>(arg);
  {
    const HostSignalMaskScope mask(c->host_mask);
    c->client = create_client(c->client_name, c->db_name, c->schema_name, c->pipe_name,
                              c->profile_json, c->properties);
  }
  wipe_vector_registers();
  return nullptr;
}

// Wipes the pages of [stack, stack + size) that the thread wrote: the others still hold the
// zeros the mapping started with, and a store to one would only map it.
void wipe_used_pages(unsigned char* stack, std::size_t size, std::size_t page) {
  std::vector<unsigned char> resident(size / page);
  if (::mincore(stack, size, resident.data()) != 0) {
    secure_wipe(stack, size);
    return;
  }
  for (std::size_t i = 0; i < resident.size(); ++i) {
    if (resident[i] & 1) secure_wipe(stack + i * page, page);
  }
}

// Starts a thread that runs the creation on `stack` and waits for it to end; 0, or the error
// number of the start.
int start_and_join(Creation& creation, unsigned char* stack, std::size_t size) {
  pthread_attr_t attr;
  if (int failed = pthread_attr_init(&attr); failed != 0) return failed;
  int failed = pthread_attr_setstack(&attr, stack, size);
  if (failed == 0) {
    // The host's thread waits and cannot be cancelled meanwhile: the creation reads the host's
    // texts until it ends. A cancellation asked for is acted on at the host's next cancellation
    // point.
    int cancel_state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    pthread_t thread;
    {
      const BlockAllSignals blocked;
      failed = pthread_create(&thread, &attr, run_creation, &creation);
    }
    if (failed == 0) pthread_join(thread, nullptr);
    pthread_setcancelstate(cancel_state, nullptr);
  }
  pthread_attr_destroy(&attr);
  return failed;
}

// Runs the creation on a thread of its own, on a stack mapped for it with a guard page below;
// the calling thread only waits. The host's stack, whatever it is (a fiber's carved out of
// another stack, a small thread's), holds nothing of the creation, and the creation's stack is
// the library's own memory, wiped and unmapped once the thread has ended. Never on the host's
// stack: a thread or a mapping that cannot be had fails the call.
NvClient* create_on_own_thread(Creation& creation) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = creation_stack_bytes(page);
  void* mapping = ::mmap(nullptr, page + size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  int failed = mapping == MAP_FAILED ? errno : 0;
  if (failed == 0) {
    auto* stack = static_cast<unsigned char*>(mapping) + page;
    failed = ::mprotect(mapping, page, PROT_NONE) == 0 ? 0 : errno;
    if (failed == 0) failed = start_and_join(creation, stack, size);
    wipe_used_pages(stack, size, page);
    ::munmap(mapping, page + size);
  }
  if (failed != 0) {
    NV_LOG_ERROR(kLogTarget, "new_client: could not start the thread that creates the client: {}",
                 std::strerror(failed));
    return nullptr;
  }
  return creation.client;
}

}  // namespace
}  // namespace nv

extern "C" {

NvClient* new_client(const char* client_name, const char* db_name, const char* schema_name,
                     const char* pipe_name, const char* profile_json, const char* properties) {
  try {
    // The creation reads the profile file, the properties and the key on a thread of the
    // library's, whose stack and registers are wiped when it ends: neither this thread's stack
    // nor its registers ever hold a secret (ADR 0149).
    nv::Creation creation{client_name,  db_name,    schema_name,           pipe_name,
                          profile_json, properties, nv::host_signal_mask()};
    return nv::create_on_own_thread(creation);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return nullptr;
  }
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
