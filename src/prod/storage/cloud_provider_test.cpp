/*
 * Tests how cloud storage clients are built from stage location information, and the two free
 * checks that those builds rely on. A fixture owns one runtime for the whole suite and builds each
 * client by running CloudStorageClient::create under block_on. Each test walks a table of cases.
 * The cases check which location types are accepted, the exact error text and which check fails
 * first, how Azure and GCS split a location into container or bucket and path, how S3 chooses FIPS
 * and logs it, and which GCS credential wins. The last two tests call same_stage_address and
 * is_host_name_text directly.
 */
#include "prod/storage/cloud_provider.h"

#include <gtest/gtest.h>

#include <string>

#include "prod/storage/aws.h"
#include "prod/storage/azure.h"
#include "prod/storage/gcp.h"
#include "testing/test_pki.h"
#include "util/log/log_capture.h"
#include "util/runtime/runtime.h"
#include "util/text/base64.h"

namespace nv {
namespace {

// The runtime is shared by every test in the suite: SetUpTestSuite creates it once before any test
// and TearDownTestSuite frees it after the last, so build() is only usable between the two.
class StageClients : public ::testing::Test {
 protected:
  // value() assumes the runtime can be created; release() hands the raw pointer to runtime_, which
  // TearDownTestSuite deletes.
  static void SetUpTestSuite() { runtime_ = Runtime::create(2).value().release(); }
  static void TearDownTestSuite() {
    delete runtime_;
    // Nulling the pointer leaves no dangling address in the static after the suite ends.
    runtime_ = nullptr;
  }

  // Goes through the generic create so the dispatch on location_type is exercised. The stage and
  // config are moved into the lambda because block_on runs it on the runtime and waits for its
  // result. The client identifier is the same fixed one for every build.
  static Result<SharedStorageClient> build(NvStageLocationInfo stage, Config config = {}) {
    return block_on(runtime_->handle(), [stage = std::move(stage), config = std::move(config)] {
      return CloudStorageClient::create(ClientIdentifier("db", "sc", "pipe", "cl", "id"), config,
                                        stage);
    });
  }
  // Reduces a result to one comparable string: "(built)" on success, the message field of an
  // errors::Fatal, or else the error's message(). For example, an S3 stage with no key id yields
  // exactly the Fatal text listed in MissingCredentialsAndFieldsInOrder.
  static std::string error_of(const Result<SharedStorageClient>& r) {
    if (r) return "(built)";
    if (auto* f = r.error().get_if<errors::Fatal>()) return f->message;
    return r.error().message();
  }

  static inline Runtime* runtime_ = nullptr;
};

// A complete S3 stage with key id, secret and token, the three credentials whose absence the
// missing-field test reports in that order.
NvStageLocationInfo s3_stage() {
  NvStageLocationInfo s;
  s.location_type = "S3";
  s.location = "bucket/dir/";
  s.region = "us-west-2";
  s.creds.AWS_KEY_ID = "AKID";
  s.creds.AWS_SECRET_KEY = "secret-key-value";
  s.creds.AWS_TOKEN = "session-token-value";
  return s;
}

NvStageLocationInfo azure_stage() {
  NvStageLocationInfo s;
  s.location_type = "AZURE";
  s.location = "container/dir/sub/";
  s.storage_account = "acct";
  s.storage_endpoint = "blob.core.windows.net";
  s.creds.AZURE_SAS_TOKEN = "?sv=2020-08-04&ss=b&srt=sco&sp=rwdlac&se=2030-01-01T00%3A00%3A00Z&sig=abc%2Bdef%3D";
  return s;
}

// Only an access token is set, which the GCS tests show is enough without a service account key.
NvStageLocationInfo gcs_stage() {
  NvStageLocationInfo s;
  s.location_type = "GCS";
  s.location = "bucket/path/to";
  s.creds.GCS_ACCESS_TOKEN = "ya29.token";
  return s;
}

// Only the exact upper-case names build. A change of case, a leading space or an empty type fails
// with the type echoed verbatim after the colon, so " S3" shows two spaces.
TEST_F(StageClients, LocationTypeIsComparedExactly) {
  struct Case {
    std::string type;
    std::string error;  // empty: built
  };
  const Case cases[] = {
      {"S3", ""},
      {"AZURE", ""},
      {"GCS", ""},
      {"s3", "Unsupported cloud storage type: s3"},
      {"Gcs", "Unsupported cloud storage type: Gcs"},
      {" S3", "Unsupported cloud storage type:  S3"},
      {"", "Unsupported cloud storage type: "},
  };
  for (const auto& c : cases) {
    // Each valid type gets the helper that fills its required fields, and invalid types reuse the
    // S3 stage. The overwrite on the next line then makes the type the only thing that can fail.
    NvStageLocationInfo stage = c.type == "AZURE" ? azure_stage()
                                : c.type == "GCS" ? gcs_stage()
                                                  : s3_stage();
    stage.location_type = c.type;
    auto r = build(stage);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.type << ": " << error_of(r);
      // A built client keeps the stage it was given, compared as a whole.
      EXPECT_EQ((*r)->stage_location(), stage);
    } else {
      EXPECT_EQ(error_of(r), c.error);
    }
  }
}

// Each case breaks fields so that the first failing check is the one reported. For S3 the order is
// key id, then secret, then token, then region. In the Azure case with no SAS, a location without
// a slash and no account, only the SAS error appears, so the credential check runs first.
TEST_F(StageClients, MissingCredentialsAndFieldsInOrder) {
  struct Case {
    const char* what;
    NvStageLocationInfo stage;
    std::string error;
  };
  // Takes the stage by value, edits the copy in place and returns it, so every case starts from a
  // fresh helper stage.
  auto with = [](NvStageLocationInfo s, auto f) {
    f(s);
    return s;
  };
  const Case cases[] = {
      {"s3 no key id", with(s3_stage(), [](auto& s) { s.creds = {}; }),
       "AWS credentials missing key_id - server configuration error"},
      {"s3 no secret, no token",
       with(s3_stage(), [](auto& s) { s.creds.AWS_SECRET_KEY.reset(); s.creds.AWS_TOKEN.reset(); }),
       "AWS credentials missing secret_key - server configuration error"},
      {"s3 no token", with(s3_stage(), [](auto& s) { s.creds.AWS_TOKEN.reset(); }),
       "AWS credentials missing token - server configuration error"},
      {"s3 region with a path", with(s3_stage(), [](auto& s) { s.region = "us-west-2/evil"; }),
       "AWS region 'us-west-2/evil' is not a valid host name label"},
      {"s3 region with credentials",
       with(s3_stage(), [](auto& s) { s.region = "x@attacker.example"; }),
       "AWS region 'x@attacker.example' is not a valid host name label"},
      {"azure no sas, nothing else either",
       with(azure_stage(), [](auto& s) { s.creds = {}; s.location = "nolash"; s.storage_account.reset(); }),
       "Azure SAS token is missing from server credentials - server configuration error"},
      {"azure bad location", with(azure_stage(), [](auto& s) { s.location = "container"; s.storage_account.reset(); }),
       "Invalid Azure location format! Expected 'container/path/', got: 'container'"},
      {"azure no account", with(azure_stage(), [](auto& s) { s.storage_account.reset(); s.storage_endpoint.reset(); }),
       "Azure storage account not provided by server in stage location"},
      {"azure no endpoint", with(azure_stage(), [](auto& s) { s.storage_endpoint.reset(); }),
       "Azure storage endpoint not provided by server in stage location"},
      {"azure account with a path", with(azure_stage(), [](auto& s) { s.storage_account = "a/b"; }),
       "Azure storage account 'a/b' is not a valid host name label"},
      {"azure empty account", with(azure_stage(), [](auto& s) { s.storage_account = ""; }),
       "Azure storage account '' is not a valid host name label"},
      {"azure endpoint with a header", with(azure_stage(), [](auto& s) { s.storage_endpoint = "x.net\r\nX-A: b"; }),
       "Azure storage endpoint 'x.net\r\nX-A: b' is not a valid host name"},
      {"azure endpoint with a bad port", with(azure_stage(), [](auto& s) { s.storage_endpoint = "x.net:80a"; }),
       "Azure storage endpoint 'x.net:80a' is not a valid host name"},
      {"azure sas not a query", with(azure_stage(), [](auto& s) { s.creds.AZURE_SAS_TOKEN = "not a sas"; }),
       "Failed to create Azure storage credentials"},
      {"gcs nothing", with(gcs_stage(), [](auto& s) { s.creds = {}; }),
       "No valid GCS credentials provided. Expected either GCS_ACCESS_TOKEN or "
       "GCS_SERVICE_ACCOUNT_KEY_BASE64."},
      {"gcs bare bucket", with(gcs_stage(), [](auto& s) { s.location = "bucket"; s.bucket_name = "b"; }),
       "Invalid GCS location format: 'bucket'. Expected 'bucket/path' format."},
  };
  // EXPECT rather than ASSERT lets every case run, and the case name tags any failure.
  for (const auto& c : cases) EXPECT_EQ(error_of(build(c.stage)), c.error) << c.what;
}

// The bucket_name and path_prefix pair replaces the location when both are set. In the third case
// c2 and p2/ win over "ignored/x", while in the fourth, c2 alone is ignored and the location is
// still split. The endpoint depends only on the account and endpoint fields.
TEST_F(StageClients, AzureContainerAndPath) {
  struct Case {
    std::string location, bucket_name, path_prefix, container, path;
  };
  const Case cases[] = {
      {"container/dir/sub/", "", "", "container", "dir/sub/"},
      {"container/", "", "", "container", ""},
      {"ignored/x", "c2", "p2/", "c2", "p2/"},
      {"container/dir/", "c2", "", "container", "dir/"},  // one of the two alone is ignored
  };
  for (const auto& c : cases) {
    NvStageLocationInfo s = azure_stage();
    s.location = c.location;
    s.bucket_name = c.bucket_name;
    s.path_prefix = c.path_prefix;
    // Called directly without block_on, unlike the S3 and GCS builds below.
    auto azure = AzureBlobClient::create(ClientIdentifier(), Config{}, s, {});
    ASSERT_TRUE(azure) << c.location;
    EXPECT_EQ((*azure)->container(), c.container);
    EXPECT_EQ((*azure)->path(), c.path);
    EXPECT_EQ((*azure)->endpoint(), "https://acct.blob.core.windows.net");
  }
}

// FIPS follows use_fips when the server sent it, and otherwise the region. "us-gov-west-1" turns
// it on, but "us-go" and the upper-case "US-GOV-WEST-1" do not, so the region test is
// case-sensitive. An explicit false overrides a gov region, and true overrides a commercial one.
TEST_F(StageClients, S3FipsDecisionAndItsLogLine) {
  struct Case {
    std::string region;
    std::optional<bool> use_fips;
    bool fips;
    std::string line;
  };
  const Case cases[] = {
      {"us-gov-west-1", std::nullopt, true,
       "Enabling FIPS S3 endpoint for region 'us-gov-west-1' (use_fips_from_server=None)"},
      {"us-go", std::nullopt, false,
       "Using standard S3 endpoint for region 'us-go' (use_fips_from_server=None)"},
      {"US-GOV-WEST-1", std::nullopt, false,
       "Using standard S3 endpoint for region 'US-GOV-WEST-1' (use_fips_from_server=None)"},
      {"us-gov-east-1", false, false,
       "Using standard S3 endpoint for region 'us-gov-east-1' (use_fips_from_server=Some(false))"},
      {"us-east-1", true, true,
       "Enabling FIPS S3 endpoint for region 'us-east-1' (use_fips_from_server=Some(true))"},
  };
  for (const auto& c : cases) {
    NvStageLocationInfo s = s3_stage();
    s.region = c.region;
    s.use_fips = c.use_fips;
    // A fresh capture for each case, so exactly one "S3 endpoint" line is expected per build. The
    // line must end with the decision, the region and the server value shown as None or
    // Some(bool), and must carry the aws log target.
    LogCapture log(LogLevel::Info);
    auto r = block_on(runtime_->handle(), [s] {
      return S3Client::create(ClientIdentifier(), Config{}, s, {});
    });
    ASSERT_TRUE(r) << c.region;
    EXPECT_EQ((*r)->settings().use_fips, c.fips) << c.region;
    ASSERT_EQ(log.matching("S3 endpoint").size(), 1u) << c.region;
    EXPECT_TRUE(log.matching("S3 endpoint")[0].ends_with(c.line)) << log.matching("S3 endpoint")[0];
    EXPECT_TRUE(log.matching("S3 endpoint")[0].find("core::prod::storage::aws") != std::string::npos);
  }
  // After the table, endpoint_for shows both host forms: bucket b1 in us-gov-west-1 uses the
  // s3-fips host, while in eu-west-1 it uses the plain s3 host.
  NvStageLocationInfo s = s3_stage();
  s.region = "us-gov-west-1";
  auto fips = block_on(runtime_->handle(), [s] { return S3Client::create({}, Config{}, s, {}); });
  EXPECT_EQ((*fips)->endpoint_for("b1"), "https://b1.s3-fips.us-gov-west-1.amazonaws.com");
  s.region = "eu-west-1";
  auto std_ = block_on(runtime_->handle(), [s] { return S3Client::create({}, Config{}, s, {}); });
  EXPECT_EQ((*std_)->endpoint_for("b1"), "https://b1.s3.eu-west-1.amazonaws.com");
}

// A real RSA private key from a test CA makes a service account JSON that the client can load. The
// JSON is then base64-encoded, as the stage field expects.
TEST_F(StageClients, GcsCredentialChoiceAndKeyErrors) {
  testing::TestCa ca("gcs key CA", testing::KeyKind::Rsa2048);
  const std::string pem =
      ca.issue_server({.key = testing::KeyKind::Rsa2048}).private_key_pem;
  const std::string good_key =
      base64_encode(R"({"type":"service_account","client_email":"sa@p.iam.example","private_key_id":"k1","private_key":)" +
                    [&] {
                      // Replaces each newline of the PEM with the two characters \n and wraps the
                      // result in quotes, so the multi-line key fits in one JSON string.
                      std::string q = "\"";
                      for (char ch : pem) q += ch == '\n' ? std::string("\\n") : std::string(1, ch);
                      return q + "\"";
                    }() +
                    "}");
  struct Case {
    const char* what;
    std::optional<std::string> token;
    std::optional<std::string> key;
    Config config;
    std::string error;  // empty: built
  };
  // Config checks run before credential checks. With neither a token nor a key, a zero initial
  // back-off still reports the back-off error, and that message shows the default maximum of 30s.
  Config zero_initial;
  zero_initial.file_upload_initial_backoff_seconds = std::chrono::seconds(0);
  // An initial delay of 5s over a maximum of 2s is refused even though a token is present.
  Config max_below;
  max_below.file_upload_initial_backoff_seconds = std::chrono::seconds(5);
  max_below.file_upload_max_backoff_seconds = std::chrono::seconds(2);
  // A token is chosen over a key, so a malformed key next to a token still builds. Each key error
  // states a length: "abc" is 3 characters, "\xff\xfe{}" decodes to 4 bytes, the truncated JSON is
  // 28 bytes (so the parser fails at byte 29), and the JSON without an email is 19 bytes.
  const Case cases[] = {
      {"token wins over a malformed key", "tok", "%%%", {}, ""},
      {"good key", std::nullopt, good_key, {}, ""},
      {"zero initial back-off, before credentials", std::nullopt, std::nullopt, zero_initial,
       "Failed to configure GCP backoff policy with initial_delay=0ns, maximum_delay=30s: "
       "initial delay must be greater than zero"},
      {"maximum below initial", "tok", std::nullopt, max_below,
       "Failed to configure GCP backoff policy with initial_delay=5s, maximum_delay=2s: maximum "
       "delay must not be less than the initial delay"},
      {"key not base64", std::nullopt, "abc", {},
       "Failed to decode GCS service account key from base64 (length=3): Invalid padding"},
      {"key not utf-8", std::nullopt, base64_encode("\xff\xfe{}"), {},
       "GCS service account key is not valid UTF-8 (decoded_bytes=4): "},
      {"key not json", std::nullopt, base64_encode("{\"private_key\": \"SECRETBYTES"), {},
       "Failed to parse service account JSON (length=28): invalid JSON at byte 29"},
      {"key without email", std::nullopt, base64_encode(R"({"private_key":"x"})"), {},
       "Failed to create service account credentials (json_length=19): missing field "
       "`client_email`"},
  };
  for (const auto& c : cases) {
    NvStageLocationInfo s = gcs_stage();
    s.creds.GCS_ACCESS_TOKEN = c.token;
    s.creds.GCS_SERVICE_ACCOUNT_KEY_BASE64 = c.key;
    auto r = build(s, c.config);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << error_of(r);
    } else {
      // Matched by prefix because the decoder's own text may follow the fixed part.
      EXPECT_TRUE(error_of(r).starts_with(c.error)) << c.what << ": " << error_of(r);
      // No error may quote the key's contents: the truncated JSON carries the marker SECRETBYTES,
      // which must not appear in any message.
      EXPECT_EQ(error_of(r).find("SECRETBYTES"), std::string::npos);
    }
  }
}

// GCS splits a location at the first slash, and a trailing slash is not required. The empty bucket
// from "/x" is accepted. Like Azure, bucket_name with path_prefix replaces the location, but
// bucket_name alone does not. The resource name is projects/_/buckets/ followed by the bucket.
TEST_F(StageClients, GcsBucketAndPath) {
  struct Case {
    std::string location, bucket_name, path_prefix, bucket, path;
  };
  const Case cases[] = {
      {"bucket/path/to", "", "", "bucket", "path/to"},
      {"bucket/", "", "", "bucket", ""},
      {"/x", "", "", "", "x"},  // an empty bucket is accepted
      {"ignored/y", "b2", "p2", "b2", "p2"},
      {"bucket/z", "b2", "", "bucket", "z"},
  };
  for (const auto& c : cases) {
    NvStageLocationInfo s = gcs_stage();
    s.location = c.location;
    s.bucket_name = c.bucket_name;
    s.path_prefix = c.path_prefix;
    auto r = block_on(runtime_->handle(), [s] { return GcsClient::create({}, Config{}, s, {}); });
    ASSERT_TRUE(r) << c.location;
    EXPECT_EQ((*r)->bucket(), c.bucket);
    EXPECT_EQ((*r)->path(), c.path);
    EXPECT_EQ((*r)->resource_name(), "projects/_/buckets/" + c.bucket);
  }
}

// A stage is down rather than moved when fresh pipe information names it at the same address:
// the path within the store and the credentials do not count.
TEST(StageAddress, SameWhereTheStoreIsReachedAlike) {
  // Fills the fields of every store type regardless of the chosen type, then applies the case's
  // edit. Both sides of a case therefore differ only in the edited fields and the location.
  auto stage = [](std::string type, std::string location, auto&& edit) {
    NvStageLocationInfo s;
    s.location_type = std::move(type);
    s.location = std::move(location);
    s.region = "us-west-2";
    s.storage_account = "acct";
    s.storage_endpoint = "blob.example:443";
    s.creds.AZURE_SAS_TOKEN = "sig=1";
    edit(s);
    return s;
  };
  auto same = [](NvStageLocationInfo&) {};
  struct Case {
    std::string name;
    NvStageLocationInfo a;
    NvStageLocationInfo b;
    bool same;
  };
  // Azure compares the account and the endpoint including its port. S3 compares bucket, region and
  // use_fips, taking the bucket from bucket_name with path_prefix when set, so "x/y/" with b1 and
  // dir/ matches "b1/dir/". The two GCS stages match despite different buckets, while an Azure and
  // an S3 stage do not.
  const Case cases[] = {
      {"azure: another path, new signature", stage("AZURE", "stage/c3/", same),
       stage("AZURE", "stage/c4/", [](auto& s) { s.creds.AZURE_SAS_TOKEN = "sig=2"; }), true},
      {"azure: another port", stage("AZURE", "stage/c3/", same),
       stage("AZURE", "stage/c3/", [](auto& s) { s.storage_endpoint = "blob.example:444"; }),
       false},
      {"azure: another account", stage("AZURE", "stage/c3/", same),
       stage("AZURE", "stage/c3/", [](auto& s) { s.storage_account = "other"; }), false},
      {"s3: another prefix", stage("S3", "b1/dir/", same), stage("S3", "b1/other/", same), true},
      {"s3: bucket named apart", stage("S3", "b1/dir/", same),
       stage("S3", "x/y/", [](auto& s) {
         s.bucket_name = "b1";
         s.path_prefix = "dir/";
       }),
       true},
      {"s3: another bucket", stage("S3", "b1/dir/", same), stage("S3", "b2/dir/", same), false},
      {"s3: another region", stage("S3", "b1/dir/", same),
       stage("S3", "b1/dir/", [](auto& s) { s.region = "eu-west-1"; }), false},
      {"s3: fips endpoint", stage("S3", "b1/dir/", same),
       stage("S3", "b1/dir/", [](auto& s) { s.use_fips = true; }), false},
      {"gcs: one endpoint", stage("GCS", "gb/dir", same), stage("GCS", "other/x", same), true},
      {"another store", stage("AZURE", "b1/dir/", same), stage("S3", "b1/dir/", same), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_stage_address(c.a, c.b), c.same) << c.name;
    // Checked both ways round, so the comparison must give the same answer either way.
    EXPECT_EQ(same_stage_address(c.b, c.a), c.same) << c.name;
  }
}

// With allow_port, "host:10000" passes, but "a:" and "a:123456" do not, and without allow_port any
// colon fails. A slash, @, ?, space, newline or empty text is refused, but upper case is not, so
// "US-GOV-1" passes.
TEST(HostNameText, RefusesAnythingButHostNameCharacters) {
  struct Case {
    std::string_view text;
    bool allow_port;
    bool ok;
  };
  const Case cases[] = {
      {"blob.core.windows.net", true, true}, {"blob.localhost:10000", true, true},
      {"blob.localhost:10000", false, false}, {"a:", true, false},
      {"a:123456", true, false},             {"a/b", true, false},
      {"a@b", true, false},                  {"a?b", true, false},
      {"", false, false},                    {"a b", false, false},
      {"x.net\n", true, false},              {"US-GOV-1", false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_host_name_text(c.text, c.allow_port), c.ok) << c.text;
}

}  // namespace
}  // namespace nv
