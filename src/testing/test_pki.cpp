#include "testing/test_pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace nv::testing {

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("test PKI: ") + what);
}

EVP_PKEY* new_key(KeyKind kind) {
  EVP_PKEY* key = kind == KeyKind::Rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (!key) fail("key generation failed");
  return key;
}

// What `write` puts into a memory BIO, as text.
template <typename Write>
std::string pem_text(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  return pem_text(
      [&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string cert_pem(X509* cert) {
  return pem_text([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) fail("bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* subject_key, std::string_view cn, std::chrono::seconds not_before,
               std::chrono::seconds not_after) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  BIGNUM* serial = BN_new();
  BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
  BN_free(serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(not_after.count()));
  X509_set_pubkey(cert, subject_key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(std::string(cn).c_str()), -1,
                             -1, 0);
  return cert;
}

}  // namespace

struct TestCa::State {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;
  ~State() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCa::TestCa(std::string_view common_name, KeyKind key) : state_(std::make_unique<State>()) {
  state_->key = new_key(key);
  state_->cert = new_cert(state_->key, common_name, -std::chrono::hours(1), std::chrono::hours(48));
  X509_set_issuer_name(state_->cert, X509_get_subject_name(state_->cert));
  add_ext(state_->cert, state_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(state_->cert, state_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(state_->cert, state_->cert, NID_subject_key_identifier, "hash");
  if (!X509_sign(state_->cert, state_->key, EVP_sha256())) fail("CA signing failed");
  state_->pem = cert_pem(state_->cert);
}

TestCa::~TestCa() = default;

const std::string& TestCa::certificate_pem() const {
  return state_->pem;
}

PemKeyPair TestCa::issue_server(const ServerCertOptions& options) const {
  EVP_PKEY* key = new_key(options.key);
  X509* cert = new_cert(key, options.common_name, options.not_before, options.not_after);
  X509_set_issuer_name(cert, X509_get_subject_name(state_->cert));
  add_ext(cert, state_->cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, state_->cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(cert, state_->cert, NID_ext_key_usage, "serverAuth");
  add_ext(cert, state_->cert, NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& d : options.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : options.ip_addresses) {
    san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  }
  if (!san.empty()) add_ext(cert, state_->cert, NID_subject_alt_name, san);
  if (!X509_sign(cert, state_->key, EVP_sha256())) fail("certificate signing failed");
  PemKeyPair out{cert_pem(cert), key_pem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace nv::testing
