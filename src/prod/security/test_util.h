// Helpers of the security tests: a temporary directory, running the openssl command line, RSA
// keys made at test time, and the runtime fixture of the token-manager tests. Test programs only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "prod/ingest_error.h"
#include "prod/nv_client/client_utils/http_client.h"
#include "prod/security/token_refresh_worker.h"
#include "util/runtime/bounded_channel.h"
#include "util/runtime/runtime.h"
#include "util/time/manual_clock.h"

namespace nv::security::testing {

// What the token-manager and refresh-worker tests run on: a worker runtime of two threads (a
// fixture may ask for another count in its constructor), the client-error queue, a manual clock
// and, for the managers that call a token endpoint, an HTTP client on the runtime. A fixture
// that overrides SetUp or TearDown calls these of the base.
class TokenManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create(runtime_threads_);
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
    auto ch = bounded_channel<IngestError>(4);
    ASSERT_TRUE(ch);
    errors_tx_.emplace(std::move(ch->first));
    errors_rx_.emplace(std::move(ch->second));
  }
  void TearDown() override {
    http_.reset();  // its timers live on the runtime's io_context
    runtime_.reset();
  }

  void start_http_client() {
    auto http = HttpClient::create(runtime_->handle());
    ASSERT_TRUE(http);
    http_ = *http;
  }

  // Shuts the manager down and lets its refresh task unwind before the runtime goes.
  template <typename Manager>
  static void shut_down(std::shared_ptr<Manager>& manager) {
    if (!manager) return;
    (void)manager->shutdown();
    for (int i = 0; i < 5000 && !manager->refresh_task_finished(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    manager.reset();
  }

  unsigned runtime_threads_ = 2;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<Runtime> runtime_;
  SharedHttpClient http_;
  std::optional<ClientErrorSender> errors_tx_;
  std::optional<BoundedReceiver<IngestError>> errors_rx_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nv_security_XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a shell command; its output goes nowhere. Returns the exit status.
inline int run(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An RSA key pair made once per test program with the openssl command line, in the forms the
// tests read: plain PKCS#8, PBES2-encrypted, PBES1-encrypted, the public key.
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
    EXPECT_EQ(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key), 0);
    EXPECT_EQ(run("openssl pkcs8 -topk8 -in " + key + " -v2 aes-256-cbc -passout 'pass:" +
                  std::string(kPassphrase) + "' -out " + dir.file("enc.pem")),
              0);
    EXPECT_EQ(run("openssl pkcs8 -topk8 -in " + key + " -v1 PBE-SHA1-3DES -passout 'pass:" +
                  std::string(kPassphrase) + "' -out " + dir.file("pbes1.pem")),
              0);
    public_pem_path = dir.file("pub.pem");
    EXPECT_EQ(run("openssl pkey -in " + key + " -pubout -out " + public_pem_path), 0);
    EXPECT_EQ(run("openssl pkey -in " + key + " -pubout -outform DER -out " + dir.file("pub.der")),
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
    return run("openssl dgst -sha256 -verify " + public_pem_path + " -signature " +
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

}  // namespace nv::security::testing
