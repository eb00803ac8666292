// Installation of the process-wide metrics recorders, once per process at bootstrap, from the
// host's bootstrap thread after the worker runtime exists: the Prometheus exporter with the
// telemetry recorder behind a fan-out (metrics enabled), or the telemetry recorder alone.
// What is installed lasts until the process ends; a second installation is refused.
#pragma once

#include <string_view>

#include "prod/ingest_error.h"

namespace nv {

// Serves every metric on "<address>:<port>" (an IPv4 address, or a bracketed IPv6 address; no
// host name is resolved) and installs the fan-out of the Prometheus recorder and the telemetry
// recorder. Refuses a second installation before it binds anything.
Result<void> install_recorders(std::string_view address, std::string_view port);
// The check of install_recorders() on the address and port alone (Fatal "Invalid address: ..."),
// made without binding or installing anything.
Result<void> check_recorder_address(std::string_view address, std::string_view port);

// Installs the telemetry recorder alone; no socket is opened.
Result<void> install_telemetry_recorder();

}  // namespace nv
