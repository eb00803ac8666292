#include "prod/security/jwt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>


#include "util/text/base64.h"
#include "prod/security/jwt_claims.h"
#include "testing/engine_test.h"
#include "testing/files.h"
#include "testing/freed_memory.h"
#include "testing/test_keys.h"
#include "util/runtime/runtime.h"
#include "util/text/file_read.h"
#include "util/time/manual_clock.h"

namespace nv {
namespace {

using testing::TestKeys;
using ::testing::HasSubstr;
using ::testing::Not;

const ClientIdentifier kId("db", "sc", "pipe", "cl");

Config key_config(std::string key) {
  Config c;
  c.private_key = std::move(key);
  c.account = "myorg.eu-west-1";
  c.user = "jsmith";
  return c;
}

std::string fingerprint() {
  const auto& keys = TestKeys::get();
  testing::TempDir dir;
  EXPECT_EQ(testing::run_command("openssl dgst -sha256 -binary -out " + dir.file("d") + " " +
                                   keys.dir.file("pub.der")),
            0);
  return base64_encode(testing::read_file(dir.file("d")));
}

struct Parts {
  std::string header, claims, signing_input, signature;
};
Parts split(const std::string& token) {
  auto a = token.find('.');
  auto b = token.find('.', a + 1);
  return {*base64url_decode(token.substr(0, a)), *base64url_decode(token.substr(a + 1, b - a - 1)),
          token.substr(0, b), *base64url_decode(token.substr(b + 1))};
}

TEST(JWTManager, SignsClaimsThatTheOpensslToolVerifies) {
  auto clock = std::make_shared<ManualClock>();
  auto c = key_config(TestKeys::get().plain_pem);
  c.role = "analyst";
  auto m = JWTManager::create(kId, c, clock);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->auth_type(), AuthorizationType::JWT);
  EXPECT_EQ((*m)->sub(), "MYORG.JSMITH");
  EXPECT_EQ((*m)->iss(), "MYORG.JSMITH.SHA256:" + fingerprint());

  auto token = (*m)->get_token();
  ASSERT_TRUE(token);
  Parts p = split(*token);
  EXPECT_EQ(p.header, R"({"typ":"JWT","alg":"RS256"})");
  const std::uint64_t iat = 1704067200000;  // the manual clock's wall start, in ms
  EXPECT_EQ(
      p.claims,
      fmt::format(
          R"({{"iss":"{}","sub":"MYORG.JSMITH","scp":"session:role:analyst","iat":{},"exp":{}}})",
          (*m)->iss(), iat, iat + 3540000));
  EXPECT_TRUE(TestKeys::get().verify(p.signing_input, p.signature));

  // A millisecond later the token differs in iat only.
  clock->advance(std::chrono::milliseconds(1));
  Parts q = split(*(*m)->get_token());
  EXPECT_THAT(q.claims, HasSubstr(fmt::format("\"iat\":{},\"exp\":{}", iat + 1, iat + 3540001)));
}

TEST(JWTManager, AccountUserAndRoleForms) {
  auto clock = std::make_shared<ManualClock>();
  auto c = key_config(TestKeys::get().plain_pem);
  c.account = "acme";
  c.user =
      "stra\xc3\x9f"
      "e";
  auto m = JWTManager::create(kId, c, clock);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->sub(), "ACME.STRASSE");
  EXPECT_EQ((*m)->scp(), "");
  Parts p = split(*(*m)->get_token());
  EXPECT_THAT(p.claims, Not(HasSubstr("scp")));
}

TEST(JWTManager, ReadsEveryKeyForm) {
  const auto& keys = TestKeys::get();
  auto clock = std::make_shared<ManualClock>();
  const std::string bare = testing::pem_body_one_line(keys.plain_pem);
  for (const std::string& text : {bare, "\n  " + keys.plain_pem + "\n\n"}) {
    auto m = JWTManager::create(kId, key_config(text), clock);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(
        keys.verify(split(*(*m)->get_token()).signing_input, split(*(*m)->get_token()).signature));
  }
  // From a file, encrypted with a passphrase, in one line without markers.
  testing::TempDir dir;
  testing::write_file(dir.file("k.p8"),
                                testing::pem_body_one_line(keys.encrypted_pem));
  Config c = key_config("");
  c.private_key_file = dir.file("k.p8");
  c.private_key_passphrase = std::string(TestKeys::kPassphrase);
  auto m = JWTManager::create(kId, c, clock);
  ASSERT_TRUE(m) << m.error().message();
  auto t = split(*(*m)->get_token());
  EXPECT_TRUE(keys.verify(t.signing_input, t.signature));
}

// The key's text (given inline in one line without markers, which is wrapped into a PEM text,
// or read from its file) and its passphrase leave no copy in freed memory: the key is
// rebuilt and decrypted, and every text made from them on the way is wiped when released.
TEST(JWTManager, TheKeyTextAndItsPassphraseLeaveNoCopyInFreedMemory) {
  if (!testing::FreedMemoryWatch::available()) GTEST_SKIP() << "needs a sanitizer build";
  const auto& keys = TestKeys::get();
  testing::TempDir dir;
  std::string passphrase;
  for (int i = 0; i < 32; ++i) passphrase += static_cast<char>('a' + i * 5 % 26);
  ASSERT_EQ(testing::run_command("openssl pkcs8 -topk8 -in " + keys.dir.file("key.pem") +
                                 " -v2 aes-256-cbc -passout 'pass:" + passphrase + "' -out " +
                                 dir.file("k.p8")),
            0);
  const std::string body = testing::pem_body_one_line(testing::read_file(dir.file("k.p8")));
  // Within the second line of the wrapped text.
  const std::string piece = body.substr(70, 40);
  auto clock = std::make_shared<ManualClock>();
  for (const bool from_file : {false, true}) {
    Config c = key_config(from_file ? "" : body);
    if (from_file) c.private_key_file = dir.file("k.p8");
    c.private_key_passphrase = passphrase;
    testing::FreedMemoryWatch watch;
    watch.watch(piece);
    watch.watch(passphrase);
    {
      const Config taken = std::move(c);
      auto m = JWTManager::create(kId, taken, clock);
      ASSERT_TRUE(m) << m.error().message();
    }
    watch.stop();
    EXPECT_EQ(watch.found_count(), 0u) << (from_file ? "from the file" : "inline") << ":\n"
                                       << watch.found();
  }
}

TEST(JWTManager, ConstructionErrors) {
  const auto& keys = TestKeys::get();
  auto clock = std::make_shared<ManualClock>();
  struct Case {
    std::string key, file, passphrase;
    std::string_view code, message;
  };
  const Case kCases[] = {
      // A file that cannot be read is named, with its key.
      {"", "/nonexistent/key.p8", "", "ConfigError",
       "key=private_key_file with value=/nonexistent/key.p8. Failed to read private key from "
       "file: No such file or directory"},
      // A path to a file that never ends fails at once instead of filling memory.
      {"", "/dev/zero", "", "ConfigError",
       "key=private_key_file with value=/dev/zero. Failed to read private key from file: File "
       "too large"},
      {keys.plain_pem, "", "hunter2-secret", "AuthTokenError", "Failed to decrypt private key: "},
      {keys.pbes1_pem, "", std::string(TestKeys::kPassphrase), "AuthTokenError",
       "only PBES2 is accepted"},
      {keys.encrypted_pem, "", "hunter2-secret", "AuthTokenError",
       "Failed to decrypt private key: "},
      {"bm90IGEga2V5", "", "", "AuthTokenError", "Failed to parse private key: "},
      {"-----BEGIN PRIVATE KEY-----END PRIVATE KEY-----", "", "", "AuthTokenError",
       "Invalid PEM format: unable to extract base64 data"},
  };
  for (const auto& k : kCases) {
    Config c = key_config(k.key);
    c.private_key_file = k.file;
    c.private_key_passphrase = k.passphrase;
    auto m = JWTManager::create(kId, c, clock);
    ASSERT_FALSE(m) << k.message;
    EXPECT_EQ(m.error().error_code(), k.code);
    EXPECT_THAT(m.error().message(), HasSubstr(k.message));
    EXPECT_THAT(m.error().message(), Not(HasSubstr("hunter2")));
    EXPECT_THAT(m.error().fmt_debug(), Not(HasSubstr("hunter2")));
    if (k.code == "AuthTokenError") {
      EXPECT_EQ(m.error().get_if<errors::AuthTokenError>()->client_identifier, "db.sc.pipe.cl");
    }
  }
}

// A key that cannot be read with the configured passphrase, or without one, says which setting
// is likely wrong: a passphrase given for a plain key, one that does not decrypt the encrypted
// key, or none given for an encrypted key. Without a passphrase the plain key reads, and so does
// the encrypted key with its own.
TEST(JWTManager, APassphraseThatDoesNotFitTheKeySaysSo) {
  const auto& keys = TestKeys::get();
  auto clock = std::make_shared<ManualClock>();
  constexpr std::string_view kNotEncrypted =
      "Failed to decrypt private key: private_key_passphrase is set, but the private key is not "
      "encrypted: give the key without a passphrase, or the encrypted key";
  constexpr std::string_view kNoPassphrase =
      "Failed to parse private key: the private key is encrypted, but private_key_passphrase is "
      "not set: give its passphrase in private_key_passphrase, or a key that is not encrypted";
  constexpr std::string_view kWrong =
      "Failed to decrypt private key: private_key_passphrase does not decrypt the private key (a "
      "wrong passphrase?): ";
  struct Case {
    std::string_view label;
    std::string key, passphrase;
    std::string_view error;  // the start of the message; empty: the key reads
  };
  const Case kCases[] = {
      {"encrypted, its passphrase", keys.encrypted_pem, std::string(TestKeys::kPassphrase), ""},
      {"encrypted, another passphrase", keys.encrypted_pem, "hunter2-secret", kWrong},
      {"encrypted without markers, another passphrase",
       testing::pem_body_one_line(keys.encrypted_pem), "hunter2-secret", kWrong},
      {"plain, a passphrase", keys.plain_pem, "hunter2-secret", kNotEncrypted},
      {"plain without markers, a passphrase", testing::pem_body_one_line(keys.plain_pem),
       "hunter2-secret", kNotEncrypted},
      {"plain, no passphrase", keys.plain_pem, "", ""},
      {"encrypted, no passphrase", keys.encrypted_pem, "", kNoPassphrase},
      {"encrypted without markers, no passphrase", testing::pem_body_one_line(keys.encrypted_pem),
       "", kNoPassphrase},
  };
  for (const auto& c : kCases) {
    Config config = key_config(c.key);
    config.private_key_passphrase = c.passphrase;
    const std::string_view label = c.label;
    auto m = JWTManager::create(kId, config, clock);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << label << ": " << m.error().message();
      continue;
    }
    ASSERT_FALSE(m) << label;
    EXPECT_EQ(m.error().error_code(), "AuthTokenError") << label;
    const auto* e = m.error().get_if<errors::AuthTokenError>();
    ASSERT_NE(e, nullptr) << label;
    EXPECT_THAT(e->message, ::testing::StartsWith(std::string(c.error))) << label;
    if (c.error == kNotEncrypted || c.error == kNoPassphrase) {
      EXPECT_EQ(e->message, c.error) << label;
    }
    EXPECT_THAT(m.error().fmt_debug(), Not(HasSubstr("hunter2"))) << label;
  }
}

// A key file that is a FIFO fed a byte at a time fails once the read's deadline has passed,
// naming the file, instead of holding the client's creation for good.
TEST(JWTManager, AKeyFileThatNeverEndsFailsWithinTheDeadline) {
  ::signal(SIGPIPE, SIG_IGN);  // the writer may write once more after the reader left
  testing::TempDir dir;
  const std::string path = dir.file("key.fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int fd = -1;
    while (fd < 0 && !stop) {
      fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (fd >= 0 && !stop && ::write(fd, "-", 1) == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (fd >= 0) ::close(fd);
  });
  Config c = key_config("");
  c.private_key_file = path;
  const auto start = std::chrono::steady_clock::now();
  auto m = JWTManager::create(kId, c, std::make_shared<ManualClock>());
  const auto spent = std::chrono::steady_clock::now() - start;
  stop = true;
  writer.join();
  ASSERT_FALSE(m);
  const auto* e = m.error().get_if<errors::ConfigError>();
  ASSERT_NE(e, nullptr) << m.error().fmt_debug();
  EXPECT_EQ(e->key, "private_key_file");
  EXPECT_EQ(e->value, path);
  EXPECT_EQ(e->message, "Failed to read private key from file: the file did not end within 5000 ms");
  EXPECT_GE(spent, kSmallFileReadDeadline);
  EXPECT_LT(spent, kSmallFileReadDeadline + std::chrono::seconds(5));
}

TEST(JWTManager, RefreshSignsAFreshTokenAndShutdownIsANoOp) {
  auto rt = Runtime::create(1);
  ASSERT_TRUE(rt);
  auto clock = std::make_shared<ManualClock>();
  auto m = JWTManager::create(kId, key_config(TestKeys::get().plain_pem), clock);
  ASSERT_TRUE(m);
  std::shared_ptr<AuthManager> manager = *m;
  auto token = block_on((*rt)->handle(), manager->refresh_auth_token(RefreshKick{"a", "b", "c"}));
  ASSERT_TRUE(token);
  EXPECT_EQ(split(*token).claims, split(*manager->get_token()).claims);
  EXPECT_TRUE(manager->shutdown());
  HttpHeaders headers;
  manager->add_headers(headers);
  EXPECT_TRUE(headers.empty());
}

}  // namespace
}  // namespace nv
