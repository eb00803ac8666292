/*
 * Tests the profile-file merge and the properties-text parser: properties win over the file key by
 * key, refusals carry fixed ConfigError or Fatal fields, numbers are taken only under numeric
 * keys, and, under a sanitizer build, secrets leave no copy in freed memory. The ProfileFile
 * fixture owns one temporary path per process id, which each case rewrites and TearDown removes.
 */
#include "bindings_common/client_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "testing/freed_memory.h"

namespace nv {
namespace {

class ProfileFile : public ::testing::Test {
 protected:
  std::string write(std::string_view content) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to the code under test.
    std::ofstream(path_, std::ios::binary) << content;
    return path_.string();
  }
  void TearDown() override { std::filesystem::remove(path_); }
  // The process id in the name keeps test processes run side by side from writing the same file.
  std::filesystem::path path_ = std::filesystem::temp_directory_path() /
                                ("nv_profile_" + std::to_string(::getpid()) + ".json");
};

TEST_F(ProfileFile, PropertiesOverrideTheFileKeyByKey) {
  // White space around the object is accepted.
  const auto path = write(R"( {"user":"file_user","account":"acct","role":"r"} )");
  // "user" is in both sources and the property wins; "extra" is only in the properties and is
  // kept.
  auto merged = merge_profile_and_properties(path, {{"user", "prop_user"}, {"extra", "x"}});
  ASSERT_TRUE(merged) << merged.error().fmt_display();
  const ConfigProperties want{
      {"user", "prop_user"}, {"account", "acct"}, {"role", "r"}, {"extra", "x"}};
  EXPECT_EQ(*merged, want);
}

TEST_F(ProfileFile, EmptyPathReadsNoFile) {
  // No file is opened, so the fixture's path is never written here.
  auto merged = merge_profile_and_properties("", {{"a", "b"}});
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->size(), 1u);
}

TEST_F(ProfileFile, Refusals) {
  struct Case {
    std::string_view content;  // empty: no file at all
    std::string_view message_prefix;
  };
  // Invalid UTF-8 is refused by the reading step, so its message is the open one and not the parse
  // one.
  const Case cases[] = {
      {"", "Cannot open file "},
      {R"({"port": 443,})", "Cannot parse file "},
      {R"(["a"])", "Cannot parse file "},
      {R"({"a":"b"} x)", "Cannot parse file "},
      {"{\"a\":\"\xff\"}", "Cannot open file "},  // not UTF-8
  };
  for (const auto& c : cases) {
    // Removing first means the empty-content case finds no file left behind by an earlier case.
    std::filesystem::remove(path_);
    const auto path = c.content.empty() ? path_.string() : write(c.content);
    auto merged = merge_profile_and_properties(path, {});
    ASSERT_FALSE(merged) << c.content;
    const auto* e = merged.error().get_if<errors::ConfigError>();
    ASSERT_NE(e, nullptr) << c.content;
    // Named by the argument and the path, so the message does not begin with an empty key.
    EXPECT_EQ(e->key, "profile_json");
    EXPECT_EQ(e->value, path);
    EXPECT_EQ(e->message.rfind(std::string(c.message_prefix) + path + ": ", 0), 0u) << e->message;
    // The display form prefixes the message with "Failed to process configuration input for
    // key=profile_json with value=<path>. ", so the key shown is never empty.
    EXPECT_EQ(merged.error().fmt_display().rfind(
                  "Failed to process configuration input for key=profile_json with value=" + path +
                      ". " + std::string(c.message_prefix),
                  0),
              0u)
        << merged.error().fmt_display();
  }
}

// A profile written by hand gives numbers as JSON numbers: taken as written where the key's value
// is numeric, and refused naming the key elsewhere.
TEST_F(ProfileFile, NumbersWhereTheValueIsNumeric) {
  // Numbers come in several written forms: integers, a fraction, 0 as a switch, an exponent, and a
  // blank before a comma.
  const auto path = write(R"({"port": 443, "max_append_request_buffer_duration_ms":1500 ,
      "mgmt_retry_jitter_ratio": 0.25, "enable_rowset_compression": 0,
      "mem_throttle_threshold_percentage": 8e1, "user": "u"})");
  auto merged = merge_profile_and_properties(path, {});
  ASSERT_TRUE(merged) << merged.error().fmt_display();
  // Each number is kept as written, so "8e1" stays "8e1" rather than becoming "80".
  const ConfigProperties want{{"port", "443"},
                              {"max_append_request_buffer_duration_ms", "1500"},
                              {"mgmt_retry_jitter_ratio", "0.25"},
                              {"enable_rowset_compression", "0"},
                              {"mem_throttle_threshold_percentage", "8e1"},
                              {"user", "u"}};
  EXPECT_EQ(*merged, want);
  // The numeric readers then judge the text, as they would a string's.
  auto config = Config::from_json(
      {{"account", "a"}, {"user", "u"}, {"private_key", "k"}, {"host", "h"}, {"port", "443"}});
  ASSERT_TRUE(config) << config.error().fmt_display();
  EXPECT_EQ(config->port, 443);

  struct Case {
    std::string_view content;
    std::string_view key;
    std::string_view message_suffix;
  };
  // A non-numeric key given a number is told "string"; a numeric key given true or null is told
  // "string or a number"; an array is described as a sequence.
  const Case cases[] = {
      {R"({"account": 443})", "account", "the value of account must be a string, not integer"},
      {R"({"private_key": 12345})", "private_key",
       "the value of private_key must be a string, not integer"},
      {R"({"port": true})", "port", "the value of port must be a string or a number, not boolean"},
      {R"({"port": null})", "port", "the value of port must be a string or a number, not null"},
      {R"({"user": ["u"]})", "user", "the value of user must be a string, not sequence"},
  };
  for (const auto& c : cases) {
    const auto file = write(c.content);
    auto r = merge_profile_and_properties(file, {});
    ASSERT_FALSE(r) << c.content;
    const auto* e = r.error().get_if<errors::ConfigError>();
    ASSERT_NE(e, nullptr) << c.content;
    EXPECT_EQ(e->key, c.key);
    // The value stays empty because the refused value is never put into the error.
    EXPECT_EQ(e->value, "");
    EXPECT_EQ(e->message.rfind("Cannot parse file " + file + ": ", 0), 0u) << e->message;
    EXPECT_NE(e->message.find(c.message_suffix), std::string::npos) << e->message;
    // The refused value must not appear in the message: it is described by its type only.
    EXPECT_EQ(e->message.find("12345"), std::string::npos) << e->message;
    EXPECT_NE(r.error().fmt_display().find("key=" + std::string(c.key) + " "), std::string::npos);
  }
}

TEST(PropertiesText, ParsesAnObjectOfStringsAndRefusesTheRest) {
  auto ok = parse_properties_map(" {\"a\":\"1\",\"b\":\"é\"}\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("b"), "é");
  for (std::string_view bad : {"{\"a\":1}", "[]", "{\"a\":\"b\"}x", "{\"a\":\"\xc3\"}", ""}) {
    auto r = parse_properties_map(bad);
    ASSERT_FALSE(r) << bad;
    const auto* f = r.error().get_if<errors::Fatal>();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->message, "Unable to parse provided map");
    EXPECT_NE(f->source, nullptr);
  }
}

// The secrets of a profile or of a properties text are read into buffers that are wiped when
// released, and each into one buffer: a key's text carries escapes (its line ends), and a string
// that grew while it was read would leave each shorter buffer it outgrew, holding the key's start.
TEST_F(ProfileFile, ReadingTheSecretsLeavesNoCopyInFreedMemory) {
  // The freed-memory watch only works under a sanitizer build.
  if (!testing::FreedMemoryWatch::available()) GTEST_SKIP() << "needs a sanitizer build";
  std::string key;
  // 256 characters of letters, with a line end at every 64th position (indices 63, 127, 191, 255),
  // so the JSON text of the key carries four \n escapes.
  for (int i = 0; i < 256; ++i) key += static_cast<char>(i % 64 == 63 ? '\n' : 'A' + i * 7 % 26);
  std::string escaped;
  for (char ch : key) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  std::string passphrase;
  for (int i = 0; i < 32; ++i) passphrase += static_cast<char>('a' + i * 5 % 26);
  const std::string text = R"({"user":"u","private_key":")" + escaped +
                           R"(","private_key_passphrase":")" + passphrase + R"("})";
  const auto path = write(text);
  // The first line end is at index 63, so these 40 characters are a run that any buffer holding
  // the key would contain in one piece.
  const std::string key_start = key.substr(0, 40);
  testing::FreedMemoryWatch watch;
  watch.watch(key_start);
  watch.watch(passphrase);
  {
    // A property is passed as well, so the merge has a map to insert the file's members into.
    auto merged = merge_profile_and_properties(path, {{"role", "r"}});
    ASSERT_TRUE(merged) << merged.error().fmt_display();
    EXPECT_EQ(merged->at("private_key"), key);
    EXPECT_EQ(merged->at("private_key_passphrase"), passphrase);
    // The same text, now read as a properties map, goes through the second reader.
    auto parsed = parse_properties_map(text);
    ASSERT_TRUE(parsed) << parsed.error().fmt_display();
    EXPECT_EQ(parsed->at("private_key"), key);
    EXPECT_EQ(parsed->at("private_key_passphrase"), passphrase);
  }
  // Stopping after the scope closes means the merged and parsed maps have been destroyed and their
  // buffers freed while the watch was running.
  watch.stop();
  EXPECT_EQ(watch.found_count(), 0u) << watch.found();
}

}  // namespace
}  // namespace nv
