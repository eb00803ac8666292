#include "prod/security/jwt.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "util/text/base64.h"
#include "util/text/secret.h"
#include "util/text/case.h"
#include "util/text/file_read.h"
#include "prod/security/log.h"
#include "util/time/since_epoch.h"

namespace nv {
namespace {

using security::kJwtTarget;

IngestError auth_error(const std::string& client_identifier, std::string message) {
  return IngestError{errors::AuthTokenError{client_identifier, std::move(message)}};
}

// A key file that cannot be read is a fault of the configuration: the error names the key and
// the path, so that the host's message and log line tell which file to fix.
Result<SecretString> read_key_file(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) {
    return std::unexpected(IngestError{errors::ConfigError{
        "private_key_file", path,
        fmt::format("Failed to read private key from file: {}", text.error())}});
  }
  return std::move(*text);
}

// Why a key given with a passphrase cannot be read, naming the setting where its value is the
// likely cause: the decoder alone reports a plain key between encrypted markers as a malformed
// PEM block ("bad end line"), and a wrong passphrase as a failed decryption ("bad decrypt").
std::string decrypt_failure(const security::EncryptedKeyError& error, std::string_view key_text,
                            std::string_view id) {
  using Step = security::EncryptedKeyError::Step;
  switch (error.step) {
    case Step::kForm: {
      auto pem = security::normalize_private_key_pem(key_text, security::kPrivateKeyBegin,
                                                     security::kPrivateKeyEnd, id);
      if (pem && security::RsaPrivateKey::from_pkcs8_pem(*pem)) {
        return "private_key_passphrase is set, but the private key is not encrypted: give the "
               "key without a passphrase, or the encrypted key";
      }
      return error.text;
    }
    case Step::kDecrypt:
      return fmt::format(
          "private_key_passphrase does not decrypt the private key (a wrong passphrase?): {}",
          error.text);
    case Step::kScheme:
    case Step::kKey:
      return error.text;
  }
  return error.text;
}

// Why a key given without a passphrase cannot be read: the decoder alone reports an encrypted
// key as a malformed PEM block ("bad end line") between the plain markers it is put in, or, with
// no markers of its own, as a body of the wrong form.
std::string parse_failure(std::string error, std::string_view key_text, std::string_view id) {
  auto pem = security::normalize_private_key_pem(key_text, security::kEncryptedPrivateKeyBegin,
                                                 security::kEncryptedPrivateKeyEnd, id);
  if (pem && security::is_encrypted_private_key_pem(*pem)) {
    return "the private key is encrypted, but private_key_passphrase is not set: give its "
           "passphrase in private_key_passphrase, or a key that is not encrypted";
  }
  return error;
}

}  // namespace

std::string KeyPairClaims::to_json() const {
  std::string out = "{\"iss\":\"";
  append_json_escaped(out, iss);
  out += "\",\"sub\":\"";
  append_json_escaped(out, sub);
  out += '"';
  if (!scp.empty()) {
    out += ",\"scp\":\"";
    append_json_escaped(out, scp);
    out += '"';
  }
  fmt::format_to(std::back_inserter(out), ",\"iat\":{},\"exp\":{}}}", iat, exp);
  return out;
}

JWTManager::JWTManager(std::string client_identifier, std::string sub, std::string iss,
                       std::string scp, security::RsaPrivateKey key, std::shared_ptr<Clock> clock)
    : client_identifier_(std::move(client_identifier)),
      sub_(std::move(sub)),
      iss_(std::move(iss)),
      scp_(std::move(scp)),
      key_(std::move(key)),
      clock_(std::move(clock)) {}

Result<std::shared_ptr<JWTManager>> JWTManager::create(const ClientIdentifier& client_identifier,
                                                       const Config& config,
                                                       std::shared_ptr<Clock> clock) {
  const std::string id = client_identifier.to_string();
  SecretString key_text;
  if (!config.private_key.empty()) {
    key_text = config.private_key;
  } else {
    NV_LOG_INFO(kJwtTarget, "Reading private key from file: {}", config.private_key_file);
    auto text = read_key_file(config.private_key_file);
    if (!text) return std::unexpected(std::move(text).error());
    key_text = std::move(*text);
  }
  NV_LOG_INFO(kJwtTarget, "Creating JWTManager with account: {}, user: {}, role: {}",
              config.account, config.user,
              config.role.empty() ? std::string_view("MISSING") : config.role);

  // The service names the account without its region suffix: myorg.eu-west-1 signs as MYORG.
  const auto dot = config.account.find('.');
  const std::string account = to_upper_unicode(config.account.substr(0, dot));
  if (dot != std::string::npos) {
    NV_LOG_INFO(kJwtTarget, "Account name contains region suffix, stripped for JWT: '{}' -> '{}'",
                config.account, account);
  }
  const std::string user = to_upper_unicode(config.user);

  std::expected<security::RsaPrivateKey, std::string> key = std::unexpected(std::string());
  if (!config.private_key_passphrase.empty()) {
    auto pem = security::normalize_private_key_pem(key_text, security::kEncryptedPrivateKeyBegin,
                                                   security::kEncryptedPrivateKeyEnd, id);
    if (!pem) return std::unexpected(std::move(pem).error());
    auto decrypted =
        security::RsaPrivateKey::from_encrypted_pkcs8_pem(*pem, config.private_key_passphrase);
    if (!decrypted) {
      return std::unexpected(
          auth_error(id, fmt::format("Failed to decrypt private key: {}",
                                     decrypt_failure(decrypted.error(), key_text, id))));
    }
    key = std::move(*decrypted);
  } else {
    auto pem = security::normalize_private_key_pem(key_text, security::kPrivateKeyBegin,
                                                   security::kPrivateKeyEnd, id);
    if (!pem) return std::unexpected(std::move(pem).error());
    key = security::RsaPrivateKey::from_pkcs8_pem(*pem);
    if (!key) {
      return std::unexpected(
          auth_error(id, fmt::format("Failed to parse private key: {}",
                                     parse_failure(std::move(key).error(), key_text, id))));
    }
  }

  auto spki = key->public_key_der();
  if (!spki) {
    return std::unexpected(auth_error(
        id, fmt::format("Failed to convert private key to public key: {}", spki.error())));
  }
  std::string sub = fmt::format("{}.{}", account, user);
  std::string iss = fmt::format("{}.SHA256:{}", sub, security::public_key_fingerprint(*spki));
  std::string scp =
      config.role.empty() ? std::string() : fmt::format("session:role:{}", config.role);

  // The signer works on the PKCS#1 form of the key.
  auto der = key->pkcs1_der();
  if (!der) return std::unexpected(auth_error(id, "Failed to convert private key to DER"));
  auto signer = security::RsaPrivateKey::from_pkcs1_der(*der);
  OPENSSL_cleanse(der->data(), der->size());
  if (!signer) return std::unexpected(auth_error(id, "Failed to convert private key to DER"));

  NV_LOG_INFO(kJwtTarget, "JWTManager created with account: {}, user: {}", account, user);
  return std::shared_ptr<JWTManager>(new JWTManager(
      id, std::move(sub), std::move(iss), std::move(scp), std::move(*signer), std::move(clock)));
}

Result<std::string> JWTManager::get_token() {
  auto now = now_since_epoch_ms(*clock_);
  if (!now) return std::unexpected(std::move(now).error());
  KeyPairClaims claims{iss_, sub_, scp_, *now, *now + kKeyPairJwtLifetimeMs};
  static constexpr std::string_view kHeader = R"({"typ":"JWT","alg":"RS256"})";
  const std::string signing_input =
      base64url_encode(kHeader) + "." + base64url_encode(claims.to_json());
  // The signer's own error text is dropped: it adds nothing a user could act on.
  auto sig = key_.sign_rs256(signing_input);
  if (!sig) return std::unexpected(auth_error(client_identifier_, "Failed to encode JWT token"));
  const SecretString signature = base64url_encode(*sig);
  // The token is made in one buffer: no partial copy of it is left behind.
  std::string token;
  token.reserve(signing_input.size() + 1 + signature.size());
  token.append(signing_input).append(1, '.').append(signature);
  return token;
}

asio::awaitable<Result<std::string>> JWTManager::refresh_auth_token(RefreshKick) {
  co_return get_token();
}

}  // namespace nv
