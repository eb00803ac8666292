// Helpers of the metrics tests: a blocking loopback HTTP GET and a child-process runner.
#pragma once

#include <string>

namespace nv::metrics_test {

struct HttpAnswer {
  std::string status_line;
  std::string head;
  std::string body;
};

// One GET of `target` on 127.0.0.1:`port` (or [::1] when `v6`), read to the end.
HttpAnswer http_get(int port, const std::string& target, bool v6 = false,
                    const std::string& method = "GET");

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error
};
// Runs `command` through /bin/sh with `input` on its standard input.
CommandResult run_command(const std::string& command, const std::string& input = "");

// Whether a TCP listener can be bound on 127.0.0.1:`port` right now.
bool port_is_free(int port);
// A loopback port that was free a moment ago.
int free_port();

}  // namespace nv::metrics_test
