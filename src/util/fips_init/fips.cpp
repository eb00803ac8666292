/*
 * Runs the start-up set-up against a CryptoBackend: initialise the library, read its FIPS mode,
 * build the TLS provider and, under the Required policy, reject a provider or any cipher suite
 * that is not FIPS-approved before installing it as the default. Each failure returns a Fatal
 * error before install_default is reached. The no-argument form pairs the OpenSSL backend with the
 * process slot and the build's policy. fips_outcome keeps the first run's message in one cell that
 * is never freed.
 */
#include "util/fips_init/fips.h"

#include <fmt/format.h>

namespace nv {

Result<void> init_fips(CryptoBackend& backend, FipsPolicy policy) {
  const bool required = policy == FipsPolicy::Required;
  backend.library_init();
  const bool fips_mode = backend.fips_mode();
  // Checked before build_provider, so a library outside FIPS mode builds and installs nothing.
  if (required && !fips_mode) {
    return std::unexpected(
        IngestError::fatal("AWS-LC FIPS self-test failed: FIPS mode not enabled!"));
  }

  auto provider = backend.build_provider();
  if (required) {
    if (!provider->fips()) {
      return std::unexpected(IngestError::fatal(
          "The AWS-LC crypto provider is not FIPS-compliant. The cryptographic library must be "
          "built with its FIPS option enabled."));
    }
    const auto& suites = provider->cipher_suites();
    // The first unapproved suite ends the scan; pos counts from 0, so a failing third suite
    // reports position 2.
    for (std::size_t pos = 0; pos < suites.size(); ++pos) {
      if (!suites[pos].fips) {
        return std::unexpected(IngestError::fatal(
            fmt::format("Global crypto provider contains non-FIPS cipher suite {} at position {}. "
                        "All cipher suites must be FIPS-validated.",
                        suites[pos].name, pos)));
      }
    }
  }

  // Installation comes last, so no failed check leaves a provider installed; under Standard it is
  // the only check.
  if (!backend.install_default(std::move(provider))) {
    return std::unexpected(IngestError::fatal(
        "Failed to install the AWS-LC provider as the default crypto provider: another provider "
        "may already be installed."));
  }
  return {};
}

Result<void> init_fips() {
  auto backend = make_openssl_backend(process_tls_provider_slot());
  return init_fips(*backend, kBuildFipsPolicy);
}

const std::optional<std::string>& FipsOutcomeCell::get_or_run(
    const std::function<Result<void>()>& run) {
  std::call_once(once_, [&] {
    if (auto r = run(); !r) failure_ = r.error().message();
  });
  return failure_;
}

const std::optional<std::string>& fips_outcome() {
  // Never deleted, so the returned reference stays valid until the process ends.
  static auto* cell = new FipsOutcomeCell();
  return cell->get_or_run([] { return init_fips(); });
}

}  // namespace nv
