#include "prod/security/private_key.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cassert>
#include <cstring>

#include "util/text/base64.h"
#include "util/text/utf8.h"
#include "util/fips_init/openssl_errors.h"

namespace nv::security {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct P8InfoFree {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct X509SigFree {
  void operator()(X509_SIG* p) const { X509_SIG_free(p); }
};
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

std::shared_ptr<EVP_PKEY> adopt(EVP_PKEY* key) {
  return {key, EVP_PKEY_free};
}

// Reads one PEM block and checks its label; gives the DER bytes, in a buffer wiped when released.
std::expected<SecretString, std::string> read_pem_block(std::string_view pem,
                                                        std::string_view label) {
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(drain_openssl_errors("cannot allocate a buffer"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    return std::unexpected(drain_openssl_errors("not a PEM block"));
  }
  std::unique_ptr<char, OpenSslFree> name_owner(name), header_owner(header);
  std::unique_ptr<unsigned char, OpenSslFree> data_owner(data);
  SecretString der(
      std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len)));
  OPENSSL_cleanse(data, static_cast<std::size_t>(len));
  if (std::string_view(name) != label) {
    return std::unexpected(
        fmt::format("unexpected PEM label \"{}\", expected \"{}\"", std::string_view(name), label));
  }
  return der;
}

std::expected<RsaPrivateKey, std::string> key_from_p8info(PKCS8_PRIV_KEY_INFO* info, auto make) {
  EVP_PKEY* raw = EVP_PKCS82PKEY(info);
  if (raw == nullptr) return std::unexpected(drain_openssl_errors("invalid PrivateKeyInfo"));
  auto key = adopt(raw);
  if (EVP_PKEY_get_base_id(raw) != EVP_PKEY_RSA) {
    return std::unexpected(std::string("the key is not an RSA key (rsaEncryption)"));
  }
  return make(std::move(key));
}

}  // namespace

namespace {

// Appends `body` cut into lines of 64 characters to `out`, or, with no `out`, only counts the
// bytes it would append: a key's text is written into one buffer of its final size, since a
// string that grows leaves its shorter buffers, with the key's start in them, in freed memory.
std::size_t wrap_pem_body_into(std::string_view body, std::string* out) {
  if (body.find('\n') != std::string_view::npos) {
    if (out) out->append(body);
    return body.size();
  }
  std::size_t size = 0;
  std::size_t chars_in_line = 0;
  for (std::size_t i = 0; i < body.size();) {
    // Count Unicode scalar values, not bytes: a UTF-8 sequence stays whole.
    const Utf8Char ch = decode_utf8(body, i);
    const std::size_t n = ch.valid ? ch.size : 1;
    if (chars_in_line == 64) {
      if (out) out->push_back('\n');
      ++size;
      chars_in_line = 0;
    }
    if (out) out->append(body.substr(i, n));
    size += n;
    ++chars_in_line;
    i += n;
  }
  return size;
}

}  // namespace

std::string wrap_pem_body(std::string_view body) {
  std::string out;
  out.reserve(wrap_pem_body_into(body, nullptr));
  wrap_pem_body_into(body, &out);
  return out;
}

Result<SecretString> normalize_private_key_pem(std::string_view text, std::string_view begin,
                                               std::string_view end,
                                               std::string_view client_identifier) {
  std::string_view t = trim_unicode(text);
  std::string_view body = t;
  if (t.starts_with(begin) && t.ends_with(end)) {
    std::size_t end_at = t.find(end);
    if (end_at < begin.size()) {
      return std::unexpected(IngestError{errors::AuthTokenError{
          std::string(client_identifier), "Invalid PEM format: unable to extract base64 data"}});
    }
    body = trim_unicode(t.substr(begin.size(), end_at - begin.size()));
  }
  SecretString out;
  out.reserve(begin.size() + 1 + wrap_pem_body_into(body, nullptr) + 1 + end.size());
  [[maybe_unused]] const char* const buffer = out.data();
  out.append(begin).push_back('\n');
  wrap_pem_body_into(body, &out);
  out.push_back('\n');
  out.append(end);
  assert(out.data() == buffer && "the key's text must never move to a larger buffer");
  return out;
}

bool is_encrypted_private_key_pem(std::string_view pem) {
  auto der = read_pem_block(pem, "ENCRYPTED PRIVATE KEY");
  if (!der) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<X509_SIG, X509SigFree> sig(
      d2i_X509_SIG(nullptr, &p, static_cast<long>(der->size())));
  ERR_clear_error();  // a failed read leaves its errors queued
  return sig != nullptr;
}

std::expected<RsaPrivateKey, std::string> RsaPrivateKey::from_pkcs8_pem(std::string_view pem) {
  auto der = read_pem_block(pem, "PRIVATE KEY");
  if (!der) return std::unexpected(std::move(der).error());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8InfoFree> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size())));
  OPENSSL_cleanse(der->data(), der->size());
  if (!info) return std::unexpected(drain_openssl_errors("not a PKCS#8 PrivateKeyInfo"));
  return key_from_p8info(info.get(), [](auto key) { return RsaPrivateKey(std::move(key)); });
}

std::expected<RsaPrivateKey, EncryptedKeyError> RsaPrivateKey::from_encrypted_pkcs8_pem(
    std::string_view pem, std::string_view passphrase) {
  using Step = EncryptedKeyError::Step;
  const auto failed = [](Step step, std::string text) {
    return std::unexpected(EncryptedKeyError{step, std::move(text)});
  };
  auto der = read_pem_block(pem, "ENCRYPTED PRIVATE KEY");
  if (!der) return failed(Step::kForm, std::move(der).error());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<X509_SIG, X509SigFree> sig(
      d2i_X509_SIG(nullptr, &p, static_cast<long>(der->size())));
  if (!sig) {
    return failed(Step::kForm, drain_openssl_errors("not a PKCS#8 EncryptedPrivateKeyInfo"));
  }
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(sig.get(), &alg, nullptr);
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
  // PBES1 (single DES or RC2 with MD5 or SHA-1 and the PKCS#12 schemes) is too weak to accept.
  if (OBJ_obj2nid(oid) != NID_pbes2) {
    char name[80];
    OBJ_obj2txt(name, sizeof name, oid, 0);
    return failed(Step::kScheme,
                  fmt::format("unsupported encryption scheme {}: only PBES2 is accepted", name));
  }
  ERR_clear_error();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8InfoFree> info(
      PKCS8_decrypt(sig.get(), passphrase.data(), static_cast<int>(passphrase.size())));
  if (!info) return failed(Step::kDecrypt, drain_openssl_errors("decryption failed"));
  auto key = key_from_p8info(info.get(), [](auto key) { return RsaPrivateKey(std::move(key)); });
  if (!key) return failed(Step::kKey, std::move(key).error());
  return std::move(*key);
}

std::expected<RsaPrivateKey, std::string> RsaPrivateKey::from_pkcs1_der(std::string_view der) {
  ERR_clear_error();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* raw = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  if (raw == nullptr) return std::unexpected(drain_openssl_errors("not an RSAPrivateKey"));
  return RsaPrivateKey(adopt(raw));
}

std::expected<std::string, std::string> RsaPrivateKey::public_key_der() const {
  ERR_clear_error();
  unsigned char* out = nullptr;
  int len = i2d_PUBKEY(key_.get(), &out);
  if (len <= 0) return std::unexpected(drain_openssl_errors("cannot encode the public key"));
  std::unique_ptr<unsigned char, OpenSslFree> owner(out);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
}

std::expected<std::string, std::string> RsaPrivateKey::pkcs1_der() const {
  ERR_clear_error();
  unsigned char* out = nullptr;
  int len = i2d_PrivateKey(key_.get(), &out);
  if (len <= 0) return std::unexpected(drain_openssl_errors("cannot encode the private key"));
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
  OPENSSL_clear_free(out, static_cast<std::size_t>(len));
  return der;
}

std::expected<std::string, std::string> RsaPrivateKey::sign_rs256(std::string_view data) const {
  ERR_clear_error();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return std::unexpected(drain_openssl_errors("cannot allocate a digest context"));
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit_ex(ctx.get(), &pctx, "SHA256", nullptr, nullptr, key_.get(), nullptr) !=
          1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return std::unexpected(drain_openssl_errors("cannot start signing"));
  }
  std::size_t len = 0;
  auto in = reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) {
    return std::unexpected(drain_openssl_errors("cannot size the signature"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                     data.size()) != 1) {
    return std::unexpected(drain_openssl_errors("signing failed"));
  }
  sig.resize(len);
  return sig;
}

std::string public_key_fingerprint(std::string_view spki_der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(spki_der.data()), spki_der.size(), digest);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace nv::security
