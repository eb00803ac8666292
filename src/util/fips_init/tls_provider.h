// The TLS crypto provider of the process: the cipher suites, key-exchange groups and signature
// algorithms that every TLS connection of the library offers, and the process-wide slot that
// holds the installed provider.
// Built and installed once at start-up; afterwards read-only and read from any thread without a
// lock. The installed provider lives until the process ends.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "prod/ingest_error.h"
#include "util/sync/mutex.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace nv {

struct CipherSuite {
  std::string_view name;          // standard name, e.g. "TLS13_AES_256_GCM_SHA384"
  std::string_view openssl_name;  // the TLS library's name, e.g. "TLS_AES_256_GCM_SHA384"
  bool tls13 = false;
  bool fips = false;  // whether the crypto library reports the suite as FIPS-approved
};

// The provider's cipher suites in preference order (position 0 first), every flag false. The
// one list of the library's TLS profile: the HTTP client's settings are built from it too.
std::vector<CipherSuite> default_cipher_suites();

// A TLS protocol version with a cipher suite list of its own.
enum class TlsVersion : bool { kTls12, kTls13 };

// The suites of one protocol version, in their order, joined by ':' in the TLS library's syntax.
std::string openssl_cipher_list(const std::vector<CipherSuite>& suites, TlsVersion version);

// The key-exchange groups of the profile in preference order: ECDHE on the NIST curves only,
// the groups the FIPS module approves.
inline constexpr std::string_view kTlsGroups = "P-256:P-384";

class TlsProvider {
 public:
  // `fips`: whether the provider as a whole reports itself FIPS-approved.
  TlsProvider(std::vector<CipherSuite> suites, bool fips);

  bool fips() const { return fips_; }
  const std::vector<CipherSuite>& cipher_suites() const { return suites_; }

  // Colon-separated lists in the TLS library's syntax, for clients that take them as options.
  const std::string& tls13_ciphersuites() const { return tls13_; }  // TLS 1.3 suites
  const std::string& tls12_cipher_list() const { return tls12_; }   // TLS 1.2 suites
  std::string_view groups() const;                                  // key-exchange groups
  std::string_view signature_algorithms() const;

  // Restricts an OpenSSL context to this provider: TLS 1.2 or later, these suites, groups and
  // signature algorithms.
  Result<void> configure(SSL_CTX* ctx) const;

 private:
  std::vector<CipherSuite> suites_;
  bool fips_;
  std::string tls13_;
  std::string tls12_;
};

// A settable-once slot for the default provider.
class TlsProviderSlot {
 public:
  // Stores `provider` when the slot is empty; false (and nothing changed) when one is installed.
  bool install(std::shared_ptr<const TlsProvider> provider) NV_EXCLUDES(mu_);
  // The installed provider, or null.
  const TlsProvider* get() const { return current_.load(std::memory_order_acquire); }

 private:
  Mutex mu_;
  std::shared_ptr<const TlsProvider> owner_ NV_GUARDED_BY(mu_);
  std::atomic<const TlsProvider*> current_{nullptr};
};

// The process-wide slot, filled by the start-up FIPS set-up.
TlsProviderSlot& process_tls_provider_slot();
// The process's default provider, or null before start-up installed it.
inline const TlsProvider* default_tls_provider() {
  return process_tls_provider_slot().get();
}

}  // namespace nv
