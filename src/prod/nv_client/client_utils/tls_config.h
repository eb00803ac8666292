// The TLS profile of every connection to the service: TLS 1.3 and 1.2 only, the AES-GCM suites
// in order, the approved key-exchange groups, and trust anchors compiled into the library (the
// operating system's store is never consulted). Built once per HTTP client, immutable afterwards,
// applied to each new TLS context from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "prod/ingest_error.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_st X509_STORE;

namespace nv {

// OpenSSL names of the suites in preference order, ':'-separated: the TLS crypto provider's
// default suites of each protocol version.
const std::string& tls13_cipher_suites();
const std::string& tls12_cipher_suites();

struct TlsConfigOptions {
  // PEM certificates trusted besides the compiled-in roots (tests only).
  std::string extra_trust_anchors_pem;
};

class TlsConfig {
 public:
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  // Key-exchange groups in preference order, as OpenSSL names them ("P-256:P-384").
  const std::string& groups() const { return groups_; }
  // Number of trust anchors in the store.
  std::size_t anchor_count() const { return anchor_count_; }

  // Puts the profile on a fresh context: versions, suites, groups, verification of the peer
  // against this configuration's anchors only. Returns false when OpenSSL refuses a setting.
  bool apply(SSL_CTX* ctx) const;

 private:
  friend Result<std::shared_ptr<const TlsConfig>> build_tls_config(const TlsConfigOptions&);
  TlsConfig() = default;
  std::string groups_;
  X509_STORE* store_ = nullptr;
  std::size_t anchor_count_ = 0;
};

// Builds the profile. Fails with Fatal "Failed to configure TLS protocol versions: <reason>" when
// no suite or no key-exchange group is usable, or when the anchors cannot be loaded.
Result<std::shared_ptr<const TlsConfig>> build_tls_config(const TlsConfigOptions& options = {});

// The compiled-in root certificates, PEM.
std::string_view builtin_trust_anchors_pem();

}  // namespace nv
