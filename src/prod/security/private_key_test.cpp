#include "prod/security/private_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/text/base64.h"
#include "testing/engine_test.h"
#include "testing/files.h"
#include "testing/test_keys.h"

namespace nv::security {
namespace {

using ::testing::HasSubstr;
using testing::TestKeys;

TEST(WrapPemBody, CutsOneLineInto64CharacterLines) {
  std::string body(150, 'A');
  EXPECT_EQ(wrap_pem_body(body),
            std::string(64, 'A') + "\n" + std::string(64, 'A') + "\n" + std::string(22, 'A'));
  EXPECT_EQ(wrap_pem_body(std::string(64, 'A')), std::string(64, 'A'));
  EXPECT_EQ(wrap_pem_body(""), "");
  EXPECT_EQ(wrap_pem_body("AB\nCD"), "AB\nCD");
}

TEST(NormalizePem, MarkersBodiesAndWhiteSpace) {
  const std::string body64(64, 'Q');
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string want =
      "-----BEGIN PRIVATE KEY-----\n" + body64 + "\nQQ\n-----END PRIVATE KEY-----";
  const Case kCases[] = {
      // bare one-line Base64
      {body64 + "QQ", want},
      // markers with surrounding blank lines
      {"\n\n  -----BEGIN PRIVATE KEY-----" + body64 + "QQ-----END PRIVATE KEY-----\n\n", want},
      // a body that already has line breaks keeps them exactly
      {"-----BEGIN PRIVATE KEY-----\nAAA\nBB\n-----END PRIVATE KEY-----",
       "-----BEGIN PRIVATE KEY-----\nAAA\nBB\n-----END PRIVATE KEY-----"},
      // the other kind of markers: wrapped whole
      {"-----BEGIN RSA PRIVATE KEY-----\nAB\n-----END RSA PRIVATE KEY-----",
       "-----BEGIN PRIVATE KEY-----\n-----BEGIN RSA PRIVATE KEY-----\nAB\n-----END RSA PRIVATE "
       "KEY-----\n-----END PRIVATE KEY-----"},
  };
  for (const auto& c : kCases) {
    auto got = normalize_private_key_pem(c.text, kPrivateKeyBegin, kPrivateKeyEnd, "d.s.p.c");
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

TEST(NormalizePem, MarkersSharingTheirDashesLeaveNoBody) {
  auto got = normalize_private_key_pem("-----BEGIN PRIVATE KEY-----END PRIVATE KEY-----",
                                       kPrivateKeyBegin, kPrivateKeyEnd, "d.s.p.c");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "Fail to create authorization token for d.s.p.c with error=Invalid PEM format: "
            "unable to extract base64 data");
}

TEST(RsaPrivateKey, ReadsPlainPkcs8InEveryPemForm) {
  const auto& keys = TestKeys::get();
  const std::string one_line = testing::pem_body_one_line(keys.plain_pem);
  for (const std::string& text :
       {keys.plain_pem, one_line, "  \n" + keys.plain_pem + "\n\n",
        std::string(kPrivateKeyBegin) + one_line + std::string(kPrivateKeyEnd)}) {
    auto pem = normalize_private_key_pem(text, kPrivateKeyBegin, kPrivateKeyEnd, "id");
    ASSERT_TRUE(pem);
    auto key = RsaPrivateKey::from_pkcs8_pem(*pem);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->public_key_der(), keys.public_der);
  }
}

TEST(RsaPrivateKey, ReadsPbes2EncryptedKey) {
  const auto& keys = TestKeys::get();
  for (const std::string& text :
       {keys.encrypted_pem, testing::pem_body_one_line(keys.encrypted_pem)}) {
    auto pem =
        normalize_private_key_pem(text, kEncryptedPrivateKeyBegin, kEncryptedPrivateKeyEnd, "id");
    ASSERT_TRUE(pem);
    auto key = RsaPrivateKey::from_encrypted_pkcs8_pem(*pem, TestKeys::kPassphrase);
    ASSERT_TRUE(key) << key.error().text;
    EXPECT_EQ(key->public_key_der(), keys.public_der);
  }
}

TEST(RsaPrivateKey, RefusesWrongPassphrasePbes1AndWrongForms) {
  const auto& keys = TestKeys::get();
  // The error must not echo the passphrase. A wrong passphrase passes the padding check now
  // and then (about 1 in 256), and the parser then reports the garbage as an "asn1 ... wrong
  // tag": the passphrase is a word no crypto library error uses.
  constexpr std::string_view kWrongPassphrase = "Quoll-7f3c-Passphrase";
  auto wrong = RsaPrivateKey::from_encrypted_pkcs8_pem(keys.encrypted_pem, kWrongPassphrase);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().step, EncryptedKeyError::Step::kDecrypt);
  EXPECT_THAT(wrong.error().text, ::testing::Not(HasSubstr(std::string(kWrongPassphrase))));

  auto pbes1 = RsaPrivateKey::from_encrypted_pkcs8_pem(keys.pbes1_pem, TestKeys::kPassphrase);
  ASSERT_FALSE(pbes1);
  EXPECT_EQ(pbes1.error().step, EncryptedKeyError::Step::kScheme);
  EXPECT_THAT(pbes1.error().text, HasSubstr("only PBES2 is accepted"));

  // A plain key put between encrypted markers is no EncryptedPrivateKeyInfo.
  auto pem = normalize_private_key_pem(keys.plain_pem, kEncryptedPrivateKeyBegin,
                                       kEncryptedPrivateKeyEnd, "id");
  ASSERT_TRUE(pem);
  auto plain = RsaPrivateKey::from_encrypted_pkcs8_pem(*pem, TestKeys::kPassphrase);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().step, EncryptedKeyError::Step::kForm);

  EXPECT_FALSE(RsaPrivateKey::from_pkcs8_pem(keys.encrypted_pem));
  EXPECT_FALSE(
      RsaPrivateKey::from_pkcs8_pem("-----BEGIN PRIVATE KEY-----\n!!!\n-----END PRIVATE KEY-----"));
}

TEST(RsaPrivateKey, RefusesNonRsaKeys) {
  testing::TempDir dir;
  ASSERT_EQ(testing::run_command("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                         dir.file("ec.pem")),
            0);
  auto key = RsaPrivateKey::from_pkcs8_pem(testing::read_file(dir.file("ec.pem")));
  ASSERT_FALSE(key);
  EXPECT_THAT(key.error(), HasSubstr("not an RSA key"));
}

TEST(RsaPrivateKey, FingerprintMatchesTheOpensslTool) {
  const auto& keys = TestKeys::get();
  testing::TempDir dir;
  ASSERT_EQ(testing::run_command("openssl dgst -sha256 -binary -out " + dir.file("d.bin") + " " +
                         keys.dir.file("pub.der")),
            0);
  const std::string want = base64_encode(testing::read_file(dir.file("d.bin")));
  auto key = RsaPrivateKey::from_pkcs8_pem(keys.plain_pem);
  ASSERT_TRUE(key);
  auto der = key->public_key_der();
  ASSERT_TRUE(der);
  EXPECT_EQ(public_key_fingerprint(*der), want);
  EXPECT_EQ(want.size(), 44u);
}

TEST(RsaPrivateKey, Rs256SignatureVerifiesWithTheOpensslTool) {
  const auto& keys = TestKeys::get();
  auto key = RsaPrivateKey::from_pkcs8_pem(keys.plain_pem);
  ASSERT_TRUE(key);
  auto der = key->pkcs1_der();
  ASSERT_TRUE(der);
  auto signer = RsaPrivateKey::from_pkcs1_der(*der);
  ASSERT_TRUE(signer);
  auto sig = signer->sign_rs256("header.payload");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 256u);
  EXPECT_TRUE(keys.verify("header.payload", *sig));
  EXPECT_FALSE(keys.verify("header.payloaX", *sig));
}

}  // namespace
}  // namespace nv::security
