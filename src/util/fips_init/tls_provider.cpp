/*
 * Holds the TLS profile: the ordered default suites, the per-version cipher strings derived from
 * them when a provider is built, and the calls that apply them to an OpenSSL context. The slot
 * publishes a single provider for lock-free reads.
 */
#include "util/fips_init/tls_provider.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "util/fips_init/openssl_errors.h"
#include "util/sync/mutex.h"

namespace nv {
namespace {

constexpr std::string_view kSignatureAlgorithms =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha512:RSA+SHA256:RSA+SHA384:RSA+SHA512";

}  // namespace

// For the defaults, kTls13 yields "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256"; a version with
// no suites gives "".
std::string openssl_cipher_list(const std::vector<CipherSuite>& suites, TlsVersion version) {
  const bool tls13 = version == TlsVersion::kTls13;
  std::string out;
  for (const auto& s : suites) {
    if (s.tls13 != tls13) continue;
    if (!out.empty()) out.push_back(':');
    out.append(s.openssl_name);
  }
  return out;
}

// Position 0 is the most preferred suite; the fips flags start false for a backend to set.
std::vector<CipherSuite> default_cipher_suites() {
  return {
      {"TLS13_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384", true, false},
      {"TLS13_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256", true, false},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384", false, false},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256", false, false},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384", false, false},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256", false, false},
  };
}

// suites_ is declared before tls13_ and tls12_, so both lists are built from the moved-in vector
// after it is filled.
TlsProvider::TlsProvider(std::vector<CipherSuite> suites, bool fips)
    : suites_(std::move(suites)),
      fips_(fips),
      tls13_(openssl_cipher_list(suites_, TlsVersion::kTls13)),
      tls12_(openssl_cipher_list(suites_, TlsVersion::kTls12)) {}

std::string_view TlsProvider::groups() const {
  return kTlsGroups;
}
std::string_view TlsProvider::signature_algorithms() const {
  return kSignatureAlgorithms;
}

Result<void> TlsProvider::configure(SSL_CTX* ctx) const {
  // Clears older errors so that the drained cause lists only this call's failures.
  ERR_clear_error();
  const std::string groups(kTlsGroups);
  const std::string sigalgs(kSignatureAlgorithms);
  // An empty TLS 1.2 list is refused by the TLS library, so a provider without 1.2 suites
  // switches 1.2 off instead.
  const bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                  SSL_CTX_set_ciphersuites(ctx, tls13_.c_str()) == 1 &&
                  (tls12_.empty() ? SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1
                                  : SSL_CTX_set_cipher_list(ctx, tls12_.c_str()) == 1) &&
                  SSL_CTX_set1_groups_list(ctx, groups.c_str()) == 1 &&
                  SSL_CTX_set1_sigalgs_list(ctx, sigalgs.c_str()) == 1;
  if (ok) return {};
  return std::unexpected(
      IngestError::fatal("Failed to apply the TLS crypto provider",
                         make_cause(drain_openssl_errors("unknown TLS library error"))));
}

// The first install wins: owner_ keeps the provider alive, and current_ is published only after
// owner_ is set.
bool TlsProviderSlot::install(std::shared_ptr<const TlsProvider> provider) {
  MutexLock lock(mu_);
  if (owner_ != nullptr) return false;
  owner_ = std::move(provider);
  // The release store pairs with the acquire load in get(), so a reader that sees the pointer also
  // sees the provider fully built.
  current_.store(owner_.get(), std::memory_order_release);
  return true;
}

TlsProviderSlot& process_tls_provider_slot() {
  // Never destroyed: TLS connections may read it until the process ends.
  static auto* slot = new TlsProviderSlot();
  return *slot;
}

}  // namespace nv
