// The FIPS set-up's view of OpenSSL. FIPS mode is OpenSSL's own state: the default properties
// of the default library context ask for "fips=yes" when the system configuration enables the
// FIPS module. Nothing here loads a provider by name: a failed attempt to load the FIPS module
// in the default context would break every later use of the library's crypto.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <cstring>
#include <mutex>

#include "util/fips_init/fips.h"

namespace nv {
namespace {

// Whether the implementation that the default context hands out (under its default
// properties) comes from the FIPS module. Fetching only looks among the providers the
// configuration already loaded.
template <typename T, typename Fetch, typename Provider, typename Free>
bool fetched_from_fips(Fetch fetch, Provider provider_of, Free free_it, const char* algorithm) {
  ERR_set_mark();
  T* impl = fetch(nullptr, algorithm, nullptr);
  bool fips = false;
  if (impl != nullptr) {
    const OSSL_PROVIDER* prov = provider_of(impl);
    const char* name = prov != nullptr ? OSSL_PROVIDER_get0_name(prov) : nullptr;
    fips = name != nullptr && std::strcmp(name, "fips") == 0;
    free_it(impl);
  }
  ERR_pop_to_mark();
  return fips;
}

bool cipher_from_fips(const char* name) {
  return fetched_from_fips<EVP_CIPHER>(EVP_CIPHER_fetch, EVP_CIPHER_get0_provider, EVP_CIPHER_free,
                                       name);
}
bool digest_from_fips(const char* name) {
  return fetched_from_fips<EVP_MD>(EVP_MD_fetch, EVP_MD_get0_provider, EVP_MD_free, name);
}
bool key_exchange_from_fips(const char* name) {
  return fetched_from_fips<EVP_KEYEXCH>(EVP_KEYEXCH_fetch, EVP_KEYEXCH_get0_provider,
                                        EVP_KEYEXCH_free, name);
}

class OpenSslBackend final : public CryptoBackend {
 public:
  explicit OpenSslBackend(TlsProviderSlot& slot) : slot_(slot) {}

  void library_init() override {
    static std::once_flag once;
    std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr); });
  }

  bool fips_mode() override { return EVP_default_properties_is_fips_enabled(nullptr) == 1; }

  std::shared_ptr<const TlsProvider> build_provider() override {
    auto suites = default_cipher_suites();
    const bool fips = fips_mode();
    bool all_fips = fips;
    if (fips) {
      // Every suite here is ECDHE with AES-GCM and a SHA-2 hash; it is approved when each of
      // its algorithms is served by the FIPS module.
      for (auto& s : suites) {
        const bool aes256 = s.openssl_name.find("256") != std::string_view::npos;
        s.fips = cipher_from_fips(aes256 ? "AES-256-GCM" : "AES-128-GCM") &&
                 digest_from_fips(aes256 ? "SHA384" : "SHA256");
        all_fips = all_fips && s.fips;
      }
      all_fips = all_fips && key_exchange_from_fips("ECDH");
    }
    return std::make_shared<const TlsProvider>(std::move(suites), all_fips);
  }

  bool install_default(std::shared_ptr<const TlsProvider> provider) override {
    return slot_.install(std::move(provider));
  }

 private:
  TlsProviderSlot& slot_;
};

}  // namespace

std::unique_ptr<CryptoBackend> make_openssl_backend(TlsProviderSlot& slot) {
  return std::make_unique<OpenSslBackend>(slot);
}

}  // namespace nv
