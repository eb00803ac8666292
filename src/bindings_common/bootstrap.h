// Process bootstrap shared by the three front ends: brings up the process-wide services once, in
// order (FIPS check, worker runtime, logger, process memory sampler, SDK execution environment,
// metrics recorders). Called from a host thread, or from a thread the C front end starts to do a
// host thread's work (the host's signal mask in a HostSignalMaskScope, which the runtime's workers
// take), never from a runtime worker. What it starts lives until the process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "util/execution_env/bootstrap_settings.h"

namespace nv {

// How long bootstrap and client creation wait for the worker runtime's threads to have started
// before they fail saying so (RuntimeHandle::workers_started): they start in microseconds, unless
// their start waits for the dynamic loader's lock that a host's dlopen holds.
inline constexpr std::chrono::milliseconds kWorkerStartLimit = std::chrono::seconds(5);

// Runs the set-up; none on success, else the text of the first failing step
// ("FIPS initialization failed: ...", "Failed to initialize runtime: ..." (also when the runtime's
// threads have not started within kWorkerStartLimit),
// "Failed to initialize backpressure_handler: ...", "Failed to initialize metrics: ...").
// Settings that a step would refuse (a negative refresh period, a metrics address that does not
// parse) are refused before anything starts. A call that failed at a later step (the process
// lookup, the exporter's port) leaves the runtime, which the next call takes over and goes on
// from. A second call after a successful one fails at the runtime step and changes nothing.
std::optional<std::string> bootstrap_internal(const BootstrapSettings& settings);

// The Python host's bootstrap: the settings from the BR_ environment variables.
std::optional<std::string> bootstrap_from_env(std::string language, std::string language_version);

}  // namespace nv
