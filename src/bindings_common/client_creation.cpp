/*
 * Refuses a call that has neither a profile nor properties, then merges the profile under the
 * properties. It then makes sure the runtime exists and its workers have started before blocking
 * the calling thread on the asynchronous client creation. Every other failure returns that step's
 * error unchanged.
 */
#include "bindings_common/client_creation.h"

#include "bindings_common/bootstrap.h"
#include "bindings_common/client_config.h"
#include "util/log/log.h"
#include "util/runtime/runtime.h"

namespace nv {
namespace {
constexpr std::string_view kLogTarget = "core";
}  // namespace

Result<NewClient> new_client_internal(ClientIdentifier identity, const std::string& profile_json,
                                      ConfigProperties properties, bool is_table_mode,
                                      std::size_t callback_threads,
                                      const HostInterrupt& interrupt) {
  // Checked before any file is read, so an empty configuration never reaches the merge.
  if (profile_json.empty() && properties.empty()) {
    NV_LOG_ERROR(kLogTarget,
                 "Unable to create a Brellin Streaming Client instance: no configuration provided");
    return std::unexpected(IngestError{errors::InvalidArgument{
        "profile_json and properties",
        "Either profile_json or properties must be provided to create a Brellin Streaming "
        "Client instance",
        nullptr}});
  }
  auto merged = merge_profile_and_properties(profile_json, std::move(properties));
  if (!merged) return std::unexpected(std::move(merged).error());
  // runtime() gives an error when bootstrap has not brought the runtime up.
  auto rt = runtime();
  if (!rt) return std::unexpected(std::move(rt).error());
  // The creation runs on the workers: without them it would wait for good.
  if (auto started = rt->workers_started(kWorkerStartLimit); !started) {
    return std::unexpected(std::move(started).error());
  }
  IngestClientOptions options;
  options.callback_threads = callback_threads;
  // block_on runs the creation on the runtime and waits for it; `interrupt` can end the wait
  // early.
  auto created = block_on(*rt,
                          IngestClient::create(std::move(identity), std::move(*merged),
                                               is_table_mode, std::move(options)),
                          interrupt);
  if (!created) return std::unexpected(std::move(created).error());
  // The second member of the result is turned into its text by name(), so NewClient owns a copy of
  // it.
  return NewClient{std::move(created->first), std::string(name(created->second))};
}

}  // namespace nv
