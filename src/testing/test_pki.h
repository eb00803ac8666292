// A private certification authority made at test time, for loopback TLS servers: a CA
// certificate and server certificates it signs, all as PEM texts. Keys are ECDSA P-256 unless
// RSA is asked for. Nothing is written to disk. A TestCa is used by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nv::testing {

struct PemKeyPair {
  std::string certificate_pem;
  std::string private_key_pem;
};

enum class KeyKind { EcdsaP256, Rsa2048 };

struct ServerCertOptions {
  std::string common_name = "localhost";
  // Subject alternative names: DNS names and IP addresses.
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1"};
  KeyKind key = KeyKind::EcdsaP256;
  // Validity relative to now; a negative end makes an expired certificate.
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(24);
};

class TestCa {
 public:
  // A self-signed CA certificate with a fresh key.
  explicit TestCa(std::string_view common_name = "nv test root CA",
                  KeyKind key = KeyKind::EcdsaP256);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& certificate_pem() const;
  // A server certificate (with key) signed by this CA.
  PemKeyPair issue_server(const ServerCertOptions& options = {}) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nv::testing
