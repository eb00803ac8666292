/*
 * Tests the set-up's order of checks and its messages against a scripted fake backend, then runs
 * it over the real OpenSSL backend, the provider's context settings and the process-wide outcome.
 * Every fake writes into its own slot, so the tests share no installed provider.
 */
#include "util/fips_init/fips.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

namespace nv {
namespace {

// Checks that the error is Fatal with no source; returns "" when it holds no errors::Fatal, so an
// equality check on the text then fails visibly.
std::string fatal_message(const IngestError& e) {
  EXPECT_EQ(e.kind(), ErrorKind::Fatal);
  EXPECT_EQ(e.source(), nullptr);
  const auto* f = e.get_if<errors::Fatal>();
  return f != nullptr ? f->message : "";
}

// Each public field scripts one answer of the backend, and the counters record how often init and
// build ran.
class FakeBackend : public CryptoBackend {
 public:
  bool fips = true;
  bool provider_fips = true;
  // One flag per default suite: build_provider indexes this by suite position, so it must hold at
  // least six entries.
  std::vector<bool> suite_fips = std::vector<bool>(6, true);
  TlsProviderSlot slot;
  int init_calls = 0;
  int builds = 0;

  void library_init() override { ++init_calls; }
  bool fips_mode() override { return fips; }
  std::shared_ptr<const TlsProvider> build_provider() override {
    ++builds;
    auto suites = default_cipher_suites();
    for (std::size_t i = 0; i < suites.size(); ++i) suites[i].fips = suite_fips[i];
    return std::make_shared<const TlsProvider>(std::move(suites), provider_fips);
  }
  bool install_default(std::shared_ptr<const TlsProvider> p) override {
    return slot.install(std::move(p));
  }
};

// builds == 0 proves that the FIPS-mode check runs before any provider is built.
TEST(InitFipsRequired, FipsModeOffFailsBeforeBuildingAProvider) {
  FakeBackend b;
  b.fips = false;
  auto r = init_fips(b, FipsPolicy::Required);
  ASSERT_FALSE(r);
  EXPECT_EQ(fatal_message(r.error()), "AWS-LC FIPS self-test failed: FIPS mode not enabled!");
  EXPECT_EQ(b.init_calls, 1);
  EXPECT_EQ(b.builds, 0);
  EXPECT_EQ(b.slot.get(), nullptr);
}

// With every flag true, all three checks pass and the provider is installed with its six suites.
TEST(InitFipsRequired, AllApprovedInstallsTheProvider) {
  FakeBackend b;
  ASSERT_TRUE(init_fips(b, FipsPolicy::Required));
  ASSERT_NE(b.slot.get(), nullptr);
  EXPECT_TRUE(b.slot.get()->fips());
  EXPECT_EQ(b.slot.get()->cipher_suites().size(), 6u);
}

TEST(InitFipsRequired, ProviderNotApprovedAsAWhole) {
  FakeBackend b;
  b.provider_fips = false;
  auto r = init_fips(b, FipsPolicy::Required);
  ASSERT_FALSE(r);
  const std::string msg = fatal_message(r.error());
  EXPECT_NE(msg.find("AWS-LC crypto provider is not FIPS-compliant"), std::string::npos) << msg;
  EXPECT_NE(msg.find("FIPS option"), std::string::npos) << msg;
  EXPECT_EQ(b.slot.get(), nullptr);
}

// The first case has two unapproved suites; only position 0 is named, because the scan stops at
// the first one.
TEST(InitFipsRequired, FirstNonApprovedSuiteIsNamedWithItsPositionFromZero) {
  struct Case {
    std::vector<bool> flags;
    std::string message;
  };
  const Case kCases[] = {
      {{false, false, true, true, true, true},
       "Global crypto provider contains non-FIPS cipher suite TLS13_AES_256_GCM_SHA384 at "
       "position 0. All cipher suites must be FIPS-validated."},
      {{true, true, true, false, true, false},
       "Global crypto provider contains non-FIPS cipher suite "
       "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 at position 3. All cipher suites must be "
       "FIPS-validated."},
      {{true, true, true, true, true, false},
       "Global crypto provider contains non-FIPS cipher suite "
       "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 at position 5. All cipher suites must be "
       "FIPS-validated."},
  };
  for (const auto& c : kCases) {
    FakeBackend b;
    b.suite_fips = c.flags;
    auto r = init_fips(b, FipsPolicy::Required);
    ASSERT_FALSE(r);
    EXPECT_EQ(fatal_message(r.error()), c.message);
    EXPECT_EQ(b.slot.get(), nullptr);
  }
}

// An earlier provider makes installation fail under both policies, and the slot still holds that
// earlier provider.
TEST(InitFips, AlreadyInstalledDefaultFailsAndStays) {
  for (const auto policy : {FipsPolicy::Required, FipsPolicy::Standard}) {
    FakeBackend b;
    auto earlier = std::make_shared<const TlsProvider>(default_cipher_suites(), true);
    ASSERT_TRUE(b.slot.install(earlier));
    auto r = init_fips(b, policy);
    ASSERT_FALSE(r);
    const std::string msg = fatal_message(r.error());
    EXPECT_NE(msg.find("install the AWS-LC provider as the default crypto provider"),
              std::string::npos)
        << msg;
    EXPECT_NE(msg.find("another provider may already be installed"), std::string::npos) << msg;
    EXPECT_EQ(b.slot.get(), earlier.get());
  }
}

// Standard ignores the mode, provider and suite flags, and the installed suites keep the order of
// default_cipher_suites.
TEST(InitFipsStandard, InstallsTheSameProviderWithoutDemandingFips) {
  FakeBackend b;
  b.fips = false;
  b.provider_fips = false;
  b.suite_fips.assign(6, false);
  ASSERT_TRUE(init_fips(b, FipsPolicy::Standard));
  EXPECT_EQ(b.init_calls, 1);
  ASSERT_NE(b.slot.get(), nullptr);
  std::vector<std::string> names;
  for (const auto& s : b.slot.get()->cipher_suites()) names.emplace_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"TLS13_AES_256_GCM_SHA384", "TLS13_AES_128_GCM_SHA256",
                                             "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
                                             "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
                                             "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
                                             "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"}));
}

// The second call's lambda would succeed but never runs, so it gets back the kept failure text; a
// fresh cell with a successful run keeps nothing.
TEST(FipsOutcomeCell, RunsOnceAndKeepsTheMessageText) {
  FipsOutcomeCell cell;
  int runs = 0;
  auto failing = [&]() -> Result<void> {
    ++runs;
    return std::unexpected(
        IngestError::fatal("AWS-LC FIPS self-test failed: FIPS mode not enabled!"));
  };
  const auto& first = cell.get_or_run(failing);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first,
            IngestError::fatal("AWS-LC FIPS self-test failed: FIPS mode not enabled!").message());
  const auto& second = cell.get_or_run([]() -> Result<void> { return {}; });
  EXPECT_EQ(second, first);
  EXPECT_EQ(runs, 1);

  FipsOutcomeCell ok;
  EXPECT_EQ(ok.get_or_run([]() -> Result<void> { return {}; }), std::nullopt);
}

// The provider's flag follows OpenSSL's FIPS mode; a second run over the same slot fails at
// installation.
TEST(OpenSslBackend, StandardSetUpInstallsTheProvider) {
  TlsProviderSlot slot;
  auto backend = make_openssl_backend(slot);
  ASSERT_TRUE(init_fips(*backend, FipsPolicy::Standard));
  ASSERT_NE(slot.get(), nullptr);
  EXPECT_EQ(slot.get()->fips(), backend->fips_mode());
  // A second run finds the slot taken.
  EXPECT_FALSE(init_fips(*backend, FipsPolicy::Standard));
}

// The failure is checked only when OpenSSL is outside FIPS mode; in FIPS mode the result depends
// on which suites the FIPS module serves.
TEST(OpenSslBackend, RequiredSetUpFollowsOpenSslFipsState) {
  TlsProviderSlot slot;
  auto backend = make_openssl_backend(slot);
  backend->library_init();
  auto r = init_fips(*backend, FipsPolicy::Required);
  if (!backend->fips_mode()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(fatal_message(r.error()), "AWS-LC FIPS self-test failed: FIPS mode not enabled!");
    EXPECT_EQ(slot.get(), nullptr);
  }
  // Whatever the outcome, the library's crypto still works afterwards.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A digest after the set-up shows that the library's default context can still compute hashes.
  ASSERT_EQ(EVP_Digest("abc", 3, md, &len, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(md[0], 0xba);
}

// The test expects the TLS 1.3 suites offered first, then the TLS 1.2 suites, each group in the
// provider's order.
TEST(TlsProvider, ConfiguresAnOpenSslContext) {
  TlsProvider p(default_cipher_suites(), false);
  EXPECT_EQ(p.tls13_ciphersuites(), "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(p.tls12_cipher_list(),
            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
            "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256");
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  ASSERT_TRUE(p.configure(ctx));
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  std::vector<std::string> offered;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    offered.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
  }
  std::vector<std::string> expected;
  for (const auto& s : p.cipher_suites()) expected.emplace_back(s.openssl_name);
  EXPECT_EQ(offered, expected);
  SSL_CTX_free(ctx);
}

// Reads the real process outcome: under Standard it must succeed and install a provider; under
// Required a failure must leave the slot empty.
TEST(InitFips, ProcessOutcomeMatchesTheBuildPolicy) {
  const auto& outcome = fips_outcome();
  if (kBuildFipsPolicy == FipsPolicy::Standard) {
    EXPECT_EQ(outcome, std::nullopt);
    ASSERT_NE(default_tls_provider(), nullptr);
  } else if (outcome.has_value()) {
    EXPECT_NE(outcome->find("AWS-LC"), std::string::npos);
    EXPECT_EQ(default_tls_provider(), nullptr);
  }
  // Both calls return the same cell's reference, so the set-up ran only once.
  EXPECT_EQ(&fips_outcome(), &outcome);  // kept, never re-run
}

}  // namespace
}  // namespace nv
