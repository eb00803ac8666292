#include "prod/security/pat.h"

#include "util/text/utf8.h"

namespace nv {

Result<std::shared_ptr<PATManager>> PATManager::create(const ClientIdentifier& client_identifier,
                                                       const Config& config) {
  std::string id = client_identifier.to_string();
  if (trim_unicode(config.personal_access_token).empty()) {
    return std::unexpected(IngestError{errors::AuthTokenError{id, "PAT token is empty"}});
  }
  return std::shared_ptr<PATManager>(new PATManager(std::move(id), config.personal_access_token));
}

asio::awaitable<Result<std::string>> PATManager::refresh_auth_token(RefreshKick) {
  co_return Result<std::string>(token_);
}

}  // namespace nv
