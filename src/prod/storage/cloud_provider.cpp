/*
 * Builds the stage client for a location type, and holds the small stage-location helpers that
 * providers and the pipe information watcher share: splitting a Google Cloud Storage location,
 * telling whether two locations name the same store address, and checking host-name text. create
 * checks the type first, then fills in the transport, and only then builds the one provider that
 * type names. That provider is wrapped in a shared, immutable CloudStorageClient that keeps the
 * stage it was built from.
 */
#include "prod/storage/cloud_provider.h"

#include <fmt/core.h>

#include <algorithm>

#include "prod/storage/aws.h"
#include "prod/storage/azure.h"
#include "prod/storage/gcp.h"
#include "prod/storage/storage_common.h"
#include "util/log/enum_names.h"
#include "util/text/ascii.h"

namespace nv {

std::string_view CloudStorageClient::provider_name() const {
  // enum_name looks kind_ up in this table; the third argument is returned for any kind the table
  // does not list.
  static constexpr EnumName<StorageKind> kNames[] = {{StorageKind::S3, "AWS S3"},
                                                     {StorageKind::Azure, "Azure Blob Storage"},
                                                     {StorageKind::Gcs, "Google Cloud Storage"}};
  return enum_name(kNames, kind_, "Google Cloud Storage");
}

asio::awaitable<Result<SharedStorageClient>> CloudStorageClient::create(
    ClientIdentifier client_identifier, Config config, NvStageLocationInfo stage,
    StorageTransport transport) {
  const std::string type = stage.location_type;
  // The comparison is exact and case-sensitive, so "azure" or "S3 " fails here before any
  // transport is built.
  if (type != "AZURE" && type != "S3" && type != "GCS") {
    co_return std::unexpected(
        IngestError::fatal(fmt::format("Unsupported cloud storage type: {}", type)));
  }
  // Empty transport members are filled before any provider sees them; a failure to fill them is
  // returned as is.
  auto complete = storage::complete_transport(std::move(transport));
  if (!complete) co_return std::unexpected(std::move(complete).error());
  if (type == "AZURE") {
    // The Azure provider is built without awaiting, unlike S3 and GCS. `stage` is passed to it
    // before being moved into the client.
    auto azure = AzureBlobClient::create(std::move(client_identifier), config, stage,
                                         std::move(*complete));
    if (!azure) co_return std::unexpected(std::move(azure).error());
    co_return std::make_shared<const CloudStorageClient>(StorageKind::Azure, std::move(stage),
                                                         std::move(*azure));
  }
  if (type == "S3") {
    auto s3 = co_await S3Client::create(std::move(client_identifier), std::move(config), stage,
                                        std::move(*complete));
    if (!s3) co_return std::unexpected(std::move(s3).error());
    co_return std::make_shared<const CloudStorageClient>(StorageKind::S3, std::move(stage),
                                                         std::move(*s3));
  }
  // Only "GCS" can reach this point, since the check at the top admits just the three types.
  auto gcs = co_await GcsClient::create(std::move(client_identifier), std::move(config), stage,
                                        std::move(*complete));
  if (!gcs) co_return std::unexpected(std::move(gcs).error());
  co_return std::make_shared<const CloudStorageClient>(StorageKind::Gcs, std::move(stage),
                                                       std::move(*gcs));
}

Result<GcsLocation> parse_gcs_location(std::string_view location) {
  // Only the first '/' splits: "b/x/y" gives bucket "b" and path "x/y", and "b/" gives an empty
  // path.
  const std::size_t slash = location.find('/');
  if (slash == std::string_view::npos) {
    return std::unexpected(IngestError::fatal(fmt::format(
        "Invalid GCS location format: '{}'. Expected 'bucket/path' format.", location)));
  }
  GcsLocation out;
  out.bucket = std::string(location.substr(0, slash));
  out.path = std::string(location.substr(slash + 1));
  // For "b/x/y" this is "projects/_/buckets/b".
  out.resource_name = "projects/_/buckets/" + out.bucket;
  return out;
}

namespace {

// The bucket of an S3 stage: `bucket_name` when it and `path_prefix` are both given, else the
// location's text before its first "/".
std::string_view s3_bucket(const NvStageLocationInfo& stage) {
  // Both fields must be set; otherwise this is the location's text up to its first '/', or all of
  // it when there is none.
  if (!stage.bucket_name.empty() && !stage.path_prefix.empty()) return stage.bucket_name;
  const std::string_view location = stage.location;
  return location.substr(0, location.find('/'));
}

}  // namespace

bool same_stage_address(const NvStageLocationInfo& a, const NvStageLocationInfo& b) {
  if (a.location_type != b.location_type) return false;
  if (a.location_type == "AZURE") {
    return a.storage_account == b.storage_account && a.storage_endpoint == b.storage_endpoint;
  }
  if (a.location_type == "S3") {
    return s3_bucket(a) == s3_bucket(b) && a.region == b.region && a.use_fips == b.use_fips;
  }
  // Any other type, GCS included, counts as the same address once the types match.
  return true;
}

bool is_host_name_text(std::string_view text, bool allow_port) {
  if (allow_port) {
    // Only the first ':' splits. The port must be one to five ASCII digits, so "h:" and "h:123456"
    // both fail.
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view port = text.substr(colon + 1);
      if (port.empty() || port.size() > 5) return false;
      if (!std::ranges::all_of(port, is_ascii_digit)) return false;
      text = text.substr(0, colon);
    }
  }
  // A host part left empty, as in ":443", fails.
  if (text.empty()) return false;
  for (char c : text) {
    // Any other character, such as '/', '@', '?' or a second ':', rejects the text; without
    // allow_port a single ':' does too.
    const bool ok = is_ascii_alnum(c) || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace nv
