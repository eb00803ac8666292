// The plain C functions. Each turns its C arguments into engine values, calls the shared binding
// code and turns the outcome into a C value; no exception and no engine type leaves here.
// bootstrap works on a thread of the library's own (own_thread.h); the host's thread waits.
#include <cxxabi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "bindings_common/argument_limits.h"
#include "bindings_common/bootstrap.h"
#include "nv_ingest.h"
#include "quenzel/c_text.h"
#include "quenzel/own_thread.h"
#include "util/ffi_test/test_log.h"
#include "util/text/utf8.h"

namespace nv {
namespace {

// A string the caller gives back with free_string().
char* c_string(std::string_view text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// How long bootstrap waits to learn whether a thread of its own can take the loader's lock; it
// takes microseconds unless a dlopen holds the lock.
constexpr std::chrono::milliseconds kLoaderLockProbeLimit{500};

// bootstrap's work, on the thread that runs it.
char* bootstrap_here(const char* log_level, const char* metrics_ip, const char* metrics_port,
                     bool enable_metrics, int32_t process_info_refresh_duration_ms,
                     const char* language, const char* language_version,
                     bool check_kubectl_memory) {
  try {
    const std::pair<const char*, const char*> texts[] = {
        {log_level, "log_level"}, {metrics_ip, "metrics_ip"}, {metrics_port, "metrics_port"},
        {language, "language"},   {language_version, "language_version"},
    };
    for (const auto& [text, argument] : texts) {
      if (auto length = c_text_length(text, argument, kMaxNameBytes); !length) {
        return c_string("Bootstrap failed: " + length.error().fmt_display());
      }
    }
    BootstrapSettings settings;
    settings.log_level = c_text(log_level);
    settings.metrics_ip = c_text(metrics_ip);
    settings.metrics_port = c_text(metrics_port);
    settings.enable_metrics = enable_metrics;
    settings.process_info_refresh_duration_ms = process_info_refresh_duration_ms;
    settings.language = c_text(language);
    settings.language_version = c_text(language_version);
    settings.check_kubectl_memory = check_kubectl_memory;
    auto failure = bootstrap_internal(settings);
    if (!failure) return nullptr;
    const std::string text = "Bootstrap failed: " + *failure;
    if (text.find('\0') != std::string::npos) return c_string("Bootstrap failed: <encoding error>");
    return c_string(text);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return c_string("Bootstrap failed: <internal error>");
  }
}

}  // namespace
}  // namespace nv

extern "C" {

char* bootstrap(const char* log_level, const char* metrics_ip, const char* metrics_port,
                bool enable_metrics, int32_t process_info_refresh_duration_ms,
                const char* language, const char* language_version, bool check_kubectl_memory) {
  try {
    const nv::CancellationDisabled not_cancelled;
    char* outcome = nullptr;
    auto run = [&] {
      outcome = nv::bootstrap_here(log_level, metrics_ip, metrics_port, enable_metrics,
                                   process_info_refresh_duration_ms, language, language_version,
                                   check_kubectl_memory);
    };
    // The set-up's depth runs through OpenSSL's initialisation (its configuration, the provider
    // modules it loads), which is not the library's to bound, so it runs on a thread of the
    // library's, as new_client's creation does; but not when the loader's lock is out of reach:
    // a plugin's constructor holds it on this thread, and OpenSSL loading a module on another
    // thread would wait for the load, which waits for this call (ADR 0152).
    if (!nv::loader_lock_free_within(nv::kLoaderLockProbeLimit)) {
      run();
      return outcome;
    }
    if (const int failed = nv::run_on_own_thread(run); failed != 0) {
      return nv::c_string(
          std::string("Bootstrap failed: could not start the thread that runs it: ") +
          std::strerror(failed));
    }
    return outcome;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return nv::c_string("Bootstrap failed: <internal error>");
  }
}

void insert_bytes(NvClient* client, const uint8_t* bytes, size_t len) {
  if (client == nullptr || (bytes == nullptr && len != 0)) return;
  const std::string_view data(reinterpret_cast<const char*>(bytes), len);
  std::string out = "Converted string: ";
  out += nv::is_valid_utf8(data) ? data : std::string_view("<invalid utf-8>");
  out += '\n';
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void free_string(char* s) { std::free(s); }

char* get_test_log(void) {
  try {
    return nv::c_string(nv::test_log_joined());
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return nullptr;
  }
}

void clear_test_log(void) { nv::test_log_clear(); }

}  // extern "C"
