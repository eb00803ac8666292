// Start-up check of the cryptographic library's FIPS state and installation of the process's
// TLS crypto provider. Runs once, on the thread of the first bootstrap call, before anything
// else of the library starts; the outcome is kept for the life of the process.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "prod/ingest_error.h"
#include "util/fips_init/tls_provider.h"

namespace nv {

// What the FIPS set-up needs of the cryptographic library. The real one is OpenSSL; tests use a
// fake.
class CryptoBackend {
 public:
  virtual ~CryptoBackend() = default;
  // Initialises the library; the backend makes repeated calls no-ops.
  virtual void library_init() = 0;
  // Whether the library runs in FIPS mode.
  virtual bool fips_mode() = 0;
  // The TLS crypto provider on this library, with its own FIPS flags.
  virtual std::shared_ptr<const TlsProvider> build_provider() = 0;
  // Installs the provider as the process default; false when a default is already installed.
  virtual bool install_default(std::shared_ptr<const TlsProvider> provider) = 0;
};

// Required: the library must run in FIPS mode and the provider and each of its cipher suites
// must be FIPS-approved. Standard: the same provider is installed without those demands.
enum class FipsPolicy { Required, Standard };

#if defined(NV_FIPS_REQUIRED) && NV_FIPS_REQUIRED
inline constexpr FipsPolicy kBuildFipsPolicy = FipsPolicy::Required;
#else
inline constexpr FipsPolicy kBuildFipsPolicy = FipsPolicy::Standard;
#endif

// One run of the set-up over `backend`. Every failure is Fatal without a source; nothing is
// installed on failure.
Result<void> init_fips(CryptoBackend& backend, FipsPolicy policy);

// The set-up over OpenSSL and the process-wide slot, with this build's policy.
Result<void> init_fips();

// The OpenSSL backend. It reads OpenSSL's own FIPS state and never loads or probes a FIPS
// provider itself. Installs into `slot`.
std::unique_ptr<CryptoBackend> make_openssl_backend(TlsProviderSlot& slot);

// Keeps the outcome of one run: none after a success, else the message text of the error.
// Concurrent first callers wait for the one run; later callers get the kept outcome.
class FipsOutcomeCell {
 public:
  const std::optional<std::string>& get_or_run(const std::function<Result<void>()>& run);

 private:
  std::once_flag once_;
  std::optional<std::string> failure_;
};

// The process's outcome: init_fips() run at most once per process.
const std::optional<std::string>& fips_outcome();

}  // namespace nv
