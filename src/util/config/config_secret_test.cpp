// The properties text that configuration loading writes holds every credential of the client
// (tokens, secrets, passphrases, header values): it must be wiped before its memory goes back to
// the allocator, whether the configuration is accepted or refused. So must every copy of a secret
// setting in a property map or a configuration record: the record is copied into each component
// that keeps settings.
#include <gtest/gtest.h>

#include <string>

#include "testing/freed_memory.h"
#include "util/config/config.h"

namespace nv {
namespace {

// Built at run time, so that no copy of the secret sits in the program's constants.
std::string token() {
  std::string s = "pat-";
  for (int i = 0; i < 24; ++i) s += static_cast<char>('a' + (i * 11) % 26);
  return s;
}

ConfigProperties pat_properties() {
  return {{"account", "acct"},
          {"authorization_type", "PAT"},
          {"personal_access_token", token()},
          {"url", "https://acct.example.norvane.com"}};
}

// The token as the properties text holds it, after its key: the caller's map and the record
// hold the token alone, which is not looked for.
std::string token_in_text() {
  return "\"personal_access_token\":\"" + token() + "\"";
}

TEST(ConfigSecrets, ThePropertiesTextIsWipedOnEveryPath) {
  if (!testing::FreedMemoryWatch::available()) GTEST_SKIP() << "needs a sanitizer build";
  const struct {
    std::string what;
    ConfigProperties properties;
    bool accepted;
  } kCases[] = {
      {"accepted", pat_properties(), true},
      {"refused by a check",
       [] {
         auto p = pat_properties();
         p.erase("account");
         return p;
       }(),
       false},
      // Refused while read: each member is then written and read again alone.
      {"refused by a reader",
       [] {
         auto p = pat_properties();
         p["max_append_requests_to_buffer"] = "lots";
         return p;
       }(),
       false},
      // Written after the token (the map is ordered by key), and not UTF-8.
      {"refused while written",
       [] {
         auto p = pat_properties();
         p["user"] = "\xff";
         return p;
       }(),
       false},
  };
  const std::string needle = token_in_text();  // freed after the watches
  for (const auto& c : kCases) {
    testing::FreedMemoryWatch watch;
    watch.watch(needle);
    const bool accepted = Config::from_json(c.properties).has_value();
    watch.stop();
    EXPECT_EQ(accepted, c.accepted) << c.what;
    EXPECT_EQ(watch.found_count(), 0u) << c.what << ":\n" << watch.found();
  }
}

// A secret of 40 characters (held outside the string object), built at run time from `seed`.
std::string secret(char seed) {
  std::string s = "sec-";
  for (int i = 0; i < 36; ++i) s += static_cast<char>('a' + (seed + i * 7) % 26);
  return s;
}

TEST(ConfigSecrets, EveryCopyOfASecretSettingIsWipedWhenReleased) {
  if (!testing::FreedMemoryWatch::available()) GTEST_SKIP() << "needs a sanitizer build";
  const ConfigProperties jwt{
      {"account", "acct"}, {"user", "u"}, {"url", "https://acct.example.com"}};
  ConfigProperties oauth = jwt;
  oauth.insert({{"authorization_type", "OAuth"}, {"oauth_client_id", "id"}});
  const struct {
    std::string key;
    ConfigProperties others;  // what the key's authorization type needs besides it
  } kCases[] = {
      {"private_key", jwt},
      {"private_key_passphrase",
       [&] {
         auto p = jwt;
         p["private_key_file"] = "/keys/rsa_key.p8";
         return p;
       }()},
      {"oauth_client_secret", oauth},
      {"oauth_refresh_token",
       [&] {
         auto p = oauth;
         p["oauth_client_secret"] = "client-secret";
         return p;
       }()},
      {"personal_access_token",
       [&] {
         auto p = jwt;
         p["authorization_type"] = "PAT";
         return p;
       }()},
  };
  for (const auto& c : kCases) {
    const std::string needle = secret(static_cast<char>(c.key.size()));  // freed after the watch
    ConfigProperties properties = c.others;
    properties.insert({c.key, needle});
    testing::FreedMemoryWatch watch;
    watch.watch(needle);
    {
      const ConfigProperties taken = std::move(properties);
      auto config = Config::from_json(taken);
      ASSERT_TRUE(config) << c.key << ": " << config.error().fmt_display();
      // As the components take it: copied, assigned over, moved.
      Config copy = *config;
      Config assigned;
      assigned = copy;
      assigned = *config;
      const Config moved = std::move(copy);
      EXPECT_FALSE(moved.debug_string().contains(needle)) << c.key;
    }
    watch.stop();
    EXPECT_EQ(watch.found_count(), 0u) << c.key << ":\n" << watch.found();
  }
}

}  // namespace
}  // namespace nv
