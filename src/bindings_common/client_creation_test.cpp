// Client creation refuses a faulty configuration before any request, with an error that names the
// key, whichever front end (C, Python, Java) called it. Bootstrap is once per process: the cases
// run in a child process of their own.
#include "bindings_common/client_creation.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bindings_common/bootstrap.h"

namespace nv {
namespace {

BootstrapSettings settings() {
  BootstrapSettings s;
  s.log_level = "error";
  s.metrics_ip = "127.0.0.1";
  s.metrics_port = "0";
  s.process_info_refresh_duration_ms = 50;
  s.check_kubectl_memory = false;
  return s;
}

// Everything a client needs but a reachable service: the key file check, like every other, comes
// before the first request.
ConfigProperties base() {
  return {{"account", "acct"}, {"user", "u"}, {"private_key", "KEY"}, {"host", "127.0.0.1"},
          {"scheme", "http"},  {"port", "9"}};
}

ConfigProperties with(ConfigProperties p, const ConfigProperties& extra) {
  for (const auto& [k, v] : extra) p.insert_or_assign(k, v);
  return p;
}

struct Case {
  std::string name;
  ConfigProperties properties;
  std::string profile;  // the profile file's text; empty: no profile
  std::string key;      // the key the refusal names
};

bool refused_naming_the_key(const Case& c, const std::string& profile_path) {
  if (!c.profile.empty()) std::ofstream(profile_path, std::ios::binary) << c.profile;
  const auto start = std::chrono::steady_clock::now();
  auto created = new_client_internal(ClientIdentifier("db", "schema", "pipe", "client"),
                                     c.profile.empty() ? "" : profile_path, c.properties, false,
                                     kPythonCallbackThreads);
  const auto spent = std::chrono::steady_clock::now() - start;
  if (created) {
    std::fprintf(stderr, "%s: created\n", c.name.c_str());
    return false;
  }
  const std::string shown = created.error().fmt_display();
  const bool ok = created.error().get_if<errors::ConfigError>() != nullptr &&
                  shown.find("key=" + c.key + " ") != std::string::npos &&
                  shown.size() < 2048 && spent < std::chrono::seconds(2);
  if (!ok) std::fprintf(stderr, "%s: %s\n", c.name.c_str(), shown.substr(0, 512).c_str());
  return ok;
}

TEST(ClientCreation, FaultyConfigurationIsRefusedAtCreationNamingTheKey) {
  const std::string profile =
      (std::filesystem::temp_directory_path() / ("nv_creation_" + std::to_string(::getpid())))
          .string();
  const std::vector<Case> cases = {
      {"host with a path", with(base(), {{"host", "127.0.0.1/path?q="}}), "", "host"},
      {"host with CR LF", with(base(), {{"host", "127.0.0.1\r\nX: 1"}}), "", "host"},
      {"host with a blank", with(base(), {{"host", "127.0.0.1 "}}), "", "host"},
      {"host with user information", with(base(), {{"host", "u:p@127.0.0.1"}}), "", "host"},
      {"ftp scheme", with(base(), {{"scheme", "ftp"}}), "", "scheme"},
      {"scheme with a blank", with(base(), {{"scheme", "https "}}), "", "scheme"},
      {"role no request can carry", with(base(), {{"role", std::string((1u << 20) - 100, 'r')}}),
       "", "role"},
      {"missing key file",
       with(base(), {{"private_key", ""}, {"private_key_file", "/nonexistent/key.p8"}}), "",
       "private_key_file"},
      {"profile number for a text key", {}, R"({"account": 443, "port": 443})", "account"},
  };
  EXPECT_EXIT(
      {
        bool all = !bootstrap_internal(settings()).has_value();
        for (const auto& c : cases) all = refused_naming_the_key(c, profile) && all;
        std::filesystem::remove(profile);
        std::exit(all ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nv
