// Client creation shared by the front ends: merges the profile file under the properties, creates
// the client on the worker runtime and hands back the shared client with the name of the pipe's
// binary input format. Called from host threads only (it blocks the caller while the client is
// created); never from a runtime worker.
#pragma once

#include <memory>
#include <string>

#include "prod/client_identifier.h"
#include "prod/ingest_client/ingest_client.h"
#include "util/config/config.h"
#include "util/runtime/task.h"

namespace nv {

struct NewClient {
  std::shared_ptr<IngestClient> client;
  std::string binary_input_format;  // "BASE64", "HEX" or "UTF-8"
};

// Neither a profile nor properties: InvalidArgument "profile_json and properties" (logged);
// else the merge's, the runtime's or the creation's error unchanged. `interrupt` lets the host
// end the wait (the creation is then aborted, and what it built so far released).
Result<NewClient> new_client_internal(ClientIdentifier identity, const std::string& profile_json,
                                      ConfigProperties properties, bool is_table_mode,
                                      const HostInterrupt& interrupt = {});

}  // namespace nv
