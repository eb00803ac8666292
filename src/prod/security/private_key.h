// RSA private keys for key-pair authentication: PEM normalisation, PKCS#8 reading (plain, and
// PBES2-encrypted; PBES1 is refused), the public-key fingerprint and RS256 signatures.
// An RsaPrivateKey is immutable once read; sign_rs256() may run on any number of threads.
// Error texts come from the decoder and never hold key material or the passphrase.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "prod/ingest_error.h"
#include "util/text/secret.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace nv::security {

inline constexpr std::string_view kPrivateKeyBegin = "-----BEGIN PRIVATE KEY-----";
inline constexpr std::string_view kPrivateKeyEnd = "-----END PRIVATE KEY-----";
inline constexpr std::string_view kEncryptedPrivateKeyBegin =
    "-----BEGIN ENCRYPTED PRIVATE KEY-----";
inline constexpr std::string_view kEncryptedPrivateKeyEnd = "-----END ENCRYPTED PRIVATE KEY-----";

// Cuts a one-line body into lines of 64 characters joined by "\n"; a body that already holds
// a line feed is returned unchanged.
std::string wrap_pem_body(std::string_view body);

// Puts `text` between the given markers, whether it came with them, with the other kind of
// markers or bare, in a buffer wiped when released. Fails with AuthTokenError "Invalid PEM
// format: unable to extract base64 data" when the markers leave no room for a body.
Result<SecretString> normalize_private_key_pem(std::string_view text, std::string_view begin,
                                               std::string_view end,
                                               std::string_view client_identifier);

// Why an encrypted key could not be read: the step that failed, and the decoder's error.
struct EncryptedKeyError {
  enum class Step {
    kForm,     // the text holds no PKCS#8 EncryptedPrivateKeyInfo (a plain key, or no key)
    kScheme,   // encrypted with a scheme other than PBES2
    kDecrypt,  // the passphrase does not decrypt it (a wrong passphrase, as a rule)
    kKey,      // decrypted, but no RSA key
  };
  Step step;
  std::string text;
};

// Whether `pem` is a PEM "ENCRYPTED PRIVATE KEY" block holding a PKCS#8 EncryptedPrivateKeyInfo,
// of any scheme: read without the passphrase, it tells an encrypted key from a malformed one.
bool is_encrypted_private_key_pem(std::string_view pem);

class RsaPrivateKey {
 public:
  // Reads a PEM "PRIVATE KEY" (PKCS#8 PrivateKeyInfo) holding an rsaEncryption key.
  static std::expected<RsaPrivateKey, std::string> from_pkcs8_pem(std::string_view pem);
  // Reads a PEM "ENCRYPTED PRIVATE KEY" (PKCS#8 EncryptedPrivateKeyInfo, PBES2 only).
  static std::expected<RsaPrivateKey, EncryptedKeyError> from_encrypted_pkcs8_pem(
      std::string_view pem, std::string_view passphrase);
  // Reads a PKCS#1 RSAPrivateKey DER.
  static std::expected<RsaPrivateKey, std::string> from_pkcs1_der(std::string_view der);

  // The DER SubjectPublicKeyInfo of the public half.
  std::expected<std::string, std::string> public_key_der() const;
  // The PKCS#1 RSAPrivateKey DER.
  std::expected<std::string, std::string> pkcs1_der() const;
  // RSASSA-PKCS1-v1_5 with SHA-256 over `data`.
  std::expected<std::string, std::string> sign_rs256(std::string_view data) const;

 private:
  explicit RsaPrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// Standard Base64 of the SHA-256 digest of a DER SubjectPublicKeyInfo (44 characters).
std::string public_key_fingerprint(std::string_view spki_der);

}  // namespace nv::security
