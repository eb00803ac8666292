// An RSA key pair made once per test program with the openssl command line, in the forms the
// key-pair tests read (plain and encrypted PKCS#8, the public key), and a verifier of RS256
// signatures. Test programs only; get() may be called from any test thread.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>

#include "testing/files.h"

namespace nv::testing {

// Forms: plain PKCS#8, PBES2-encrypted, PBES1-encrypted, the public key.
struct TestKeys {
  TempDir dir;
  std::string plain_pem;      // -----BEGIN PRIVATE KEY-----
  std::string encrypted_pem;  // PBES2 (AES-256-CBC, PBKDF2), passphrase kPassphrase
  std::string pbes1_pem;      // PBES1 (PKCS#12 SHA-1 3DES), passphrase kPassphrase
  std::string public_pem_path;
  std::string public_der;
  static constexpr std::string_view kPassphrase = "correct horse";

  TestKeys() {
    const std::string key = dir.file("key.pem");
    EXPECT_EQ(run_command("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key), 0);
    EXPECT_EQ(run_command("openssl pkcs8 -topk8 -in " + key + " -v2 aes-256-cbc -passout 'pass:" +
                  std::string(kPassphrase) + "' -out " + dir.file("enc.pem")),
              0);
    EXPECT_EQ(run_command("openssl pkcs8 -topk8 -in " + key + " -v1 PBE-SHA1-3DES -passout 'pass:" +
                  std::string(kPassphrase) + "' -out " + dir.file("pbes1.pem")),
              0);
    public_pem_path = dir.file("pub.pem");
    EXPECT_EQ(run_command("openssl pkey -in " + key + " -pubout -out " + public_pem_path), 0);
    EXPECT_EQ(run_command("openssl pkey -in " + key + " -pubout -outform DER -out " + dir.file("pub.der")),
              0);
    plain_pem = read_file(key);
    encrypted_pem = read_file(dir.file("enc.pem"));
    pbes1_pem = read_file(dir.file("pbes1.pem"));
    public_der = read_file(dir.file("pub.der"));
  }

  static const TestKeys& get() {
    static TestKeys keys;
    return keys;
  }

  // Verifies an RS256 signature over `data` with the openssl command line.
  bool verify(std::string_view data, std::string_view signature) const {
    write_file(dir.file("data.bin"), data);
    write_file(dir.file("sig.bin"), signature);
    return run_command("openssl dgst -sha256 -verify " + public_pem_path + " -signature " +
               dir.file("sig.bin") + " " + dir.file("data.bin")) == 0;
  }
};

// The Base64 body of a PEM text on one line, without its markers.
inline std::string pem_body_one_line(std::string_view pem) {
  std::string out;
  std::istringstream in{std::string(pem)};
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("-----")) continue;
    out += line;
  }
  return out;
}

}  // namespace nv::testing
