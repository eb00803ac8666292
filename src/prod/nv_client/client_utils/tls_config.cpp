#include "prod/nv_client/client_utils/tls_config.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>

#include <vector>

#include "util/fips_init/openssl_errors.h"
#include "util/fips_init/tls_provider.h"

namespace nv::detail {
extern const std::string_view kBuiltinTrustAnchorsPem;
}  // namespace nv::detail

namespace nv {

namespace {

constexpr std::string_view kVersionsFailure = "Failed to configure TLS protocol versions: ";

std::string openssl_error_text() {
  return drain_openssl_errors("unknown OpenSSL error");
}

// Parses every certificate of a PEM text into `out`. Returns the number read, or -1 on a
// malformed certificate.
long read_pem_certificates(std::string_view pem, std::vector<X509*>& out) {
  if (pem.empty()) return 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return -1;
  long count = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!cert) {
      const unsigned long err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // end of the text
        break;
      }
      BIO_free(bio);
      return -1;
    }
    out.push_back(cert);
    ++count;
  }
  BIO_free(bio);
  return count;
}

// The key-exchange groups of the profile.
std::string choose_groups() {
#ifdef NV_FIPS_REQUIRED
  // Of the candidates X25519MLKEM768, X25519, secp256r1, secp384r1 keep, in this order, those the
  // module approves now: X25519 never; the hybrid when its ML-KEM-768 part is available from the
  // FIPS provider; the two NIST curves when the module runs in FIPS mode. Outside FIPS mode
  // nothing is kept and the client cannot be built.
  if (!EVP_default_properties_is_fips_enabled(nullptr)) return {};
  std::string groups;
  if (EVP_KEYMGMT* kem = EVP_KEYMGMT_fetch(nullptr, "ML-KEM-768", "fips=yes")) {
    EVP_KEYMGMT_free(kem);
    groups = "X25519MLKEM768:";
  }
  ERR_clear_error();
  return groups.append(kTlsGroups);
#else
  return std::string(kTlsGroups);
#endif
}

// Refuses a server certificate that names no host in a subjectAltName (DNS name or IP address).
// The HTTP client matches the URL's host against those names, but falls back to the subject's
// common name when a certificate has none; current browsers and public CAs use the
// subjectAltName only, so such a certificate must not pass for the service.
int verify_peer(int preverified, X509_STORE_CTX* store) {
  if (!preverified || X509_STORE_CTX_get_error_depth(store) != 0) return preverified;
  X509* leaf = X509_STORE_CTX_get_current_cert(store);
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  bool names_host = false;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const int type = sk_GENERAL_NAME_value(names, i)->type;
    names_host = names_host || type == GEN_DNS || type == GEN_IPADD;
  }
  GENERAL_NAMES_free(names);
  if (!names_host) X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  return names_host ? 1 : 0;
}

}  // namespace

// Never destroyed: both are first built with the first client, after the runtime's exit handler
// was registered, so a destructor would run at exit before that handler stops the workers that
// still set up transfers with them.
const std::string& tls13_cipher_suites() {
  static const auto* list =
      new std::string(openssl_cipher_list(default_cipher_suites(), TlsVersion::kTls13));
  return *list;
}

const std::string& tls12_cipher_suites() {
  static const auto* list =
      new std::string(openssl_cipher_list(default_cipher_suites(), TlsVersion::kTls12));
  return *list;
}

std::string_view builtin_trust_anchors_pem() {
  return detail::kBuiltinTrustAnchorsPem;
}

TlsConfig::~TlsConfig() {
  if (store_) X509_STORE_free(store_);
}

bool TlsConfig::apply(SSL_CTX* ctx) const {
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION)) return false;
  if (!SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION)) return false;
  if (!SSL_CTX_set_cipher_list(ctx, tls12_cipher_suites().c_str())) return false;
  if (!SSL_CTX_set_ciphersuites(ctx, tls13_cipher_suites().c_str())) return false;
  if (!SSL_CTX_set1_groups_list(ctx, groups_.c_str())) return false;
  // Record buffers are wiped when released: they hold requests' tokens and answers' secrets in
  // the clear.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CLEANSE_PLAINTEXT);
  // The context trusts this configuration's anchors only: whatever store the HTTP client may have
  // set up is replaced. The store is shared by reference between contexts and never changed
  // after it was built.
  SSL_CTX_set1_cert_store(ctx, store_);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &verify_peer);
  return true;
}

Result<std::shared_ptr<const TlsConfig>> build_tls_config(const TlsConfigOptions& options) {
  auto fail = [](std::string reason) -> Result<std::shared_ptr<const TlsConfig>> {
    return std::unexpected(IngestError::fatal(std::string(kVersionsFailure) + reason));
  };
  std::shared_ptr<TlsConfig> config(new TlsConfig());
  config->groups_ = choose_groups();
  if (config->groups_.empty()) return fail("no kx groups configured");

  std::vector<X509*> certs;
  const long builtin = read_pem_certificates(builtin_trust_anchors_pem(), certs);
  const long extra =
      builtin < 0 ? 0 : read_pem_certificates(options.extra_trust_anchors_pem, certs);
  auto free_certs = [&] {
    for (X509* c : certs) X509_free(c);
  };
  if (builtin < 0 || extra < 0) {
    free_certs();
    return std::unexpected(
        IngestError::fatal("Failed to load the trust anchors", make_cause(openssl_error_text())));
  }
  config->store_ = X509_STORE_new();
  if (!config->store_) {
    free_certs();
    return std::unexpected(
        IngestError::fatal("Failed to load the trust anchors", make_cause(openssl_error_text())));
  }
  for (X509* c : certs) {
    if (X509_STORE_add_cert(config->store_, c)) ++config->anchor_count_;
  }
  X509_STORE_set_flags(config->store_, X509_V_FLAG_TRUSTED_FIRST);
  ERR_clear_error();  // duplicates in the bundle are not an error
  free_certs();

  // Check the profile on a context of its own, so that a refusal surfaces here, at client
  // creation, and not on the first connection.
  SSL_CTX* probe = SSL_CTX_new(TLS_client_method());
  if (!probe) return fail(openssl_error_text());
  std::string reason;
  if (!SSL_CTX_set_min_proto_version(probe, TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(probe, TLS1_3_VERSION)) {
    reason = openssl_error_text();
  } else if (!SSL_CTX_set_cipher_list(probe, tls12_cipher_suites().c_str()) ||
             !SSL_CTX_set_ciphersuites(probe, tls13_cipher_suites().c_str())) {
    reason = "no usable cipher suites configured";
  } else if (!SSL_CTX_set1_groups_list(probe, config->groups_.c_str())) {
    reason = "no kx groups configured";
  } else if (!config->apply(probe)) {
    reason = openssl_error_text();
  }
  SSL_CTX_free(probe);
  ERR_clear_error();
  if (!reason.empty()) return fail(reason);
  return std::shared_ptr<const TlsConfig>(std::move(config));
}

}  // namespace nv
