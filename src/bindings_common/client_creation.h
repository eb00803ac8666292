// Client creation shared by the front ends: merges the profile file under the properties, creates
// the client on the worker runtime and hands back the shared client with the name of the pipe's
// binary input format. Called from host threads only (it blocks the caller while the client is
// created); never from a runtime worker.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "prod/client_identifier.h"
#include "prod/ingest_client/ingest_client.h"
#include "util/config/config.h"
#include "util/runtime/task.h"

namespace nv {

// Threads on which a client's channels call their host back, by front end: one for Python, whose
// callbacks take turns at the interpreter lock anyway; a few for Java, so that one slow callback
// holds up fewer of the other channels' completions; none for C, whose clients open no channel.
inline constexpr std::size_t kPythonCallbackThreads = 1;
inline constexpr std::size_t kJavaCallbackThreads = 4;
inline constexpr std::size_t kCCallbackThreads = 0;

struct NewClient {
  std::shared_ptr<IngestClient> client;
  std::string binary_input_format;  // "BASE64", "HEX" or "UTF-8"
};

// Neither a profile nor properties: InvalidArgument "profile_json and properties" (logged);
// Fatal when the runtime's threads have not started within kWorkerStartLimit (bootstrap.h);
// else the merge's, the runtime's or the creation's error unchanged (Fatal "Failed to start the
// thread that calls the host back: ..." when one of the `callback_threads` cannot start).
// `interrupt` lets the host end the wait (the creation is then aborted, and what it built so far
// released).
Result<NewClient> new_client_internal(ClientIdentifier identity, const std::string& profile_json,
                                      ConfigProperties properties, bool is_table_mode,
                                      std::size_t callback_threads,
                                      const HostInterrupt& interrupt = {});

}  // namespace nv
