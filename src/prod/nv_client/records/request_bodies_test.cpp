/*
 * Checks three things about the request bodies. Each body must match its expected JSON text byte
 * for byte. Text that is not UTF-8 must make writing fail, with a message that names the byte
 * index. The fragment list must be one array whose objects equal the separate to_json outputs and
 * parse back with nlohmann::ordered_json in the declared member order. The plain_fragment builder
 * supplies an unencrypted fragment that each test then alters.
 */
#include "prod/nv_client/records/request_bodies.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace nv {
namespace {

// No optional text is set, so all four encryption members come out as null. The start offset token
// is empty, which shows that an empty text is written as "" rather than left out.
FileFragmentInfo plain_fragment() {
  FileFragmentInfo f;
  f.file_path = "stage/prefix/f1.ndjson.zst";
  f.content_type = "application/x-ndjson";
  f.file_etag = "\"etag-1\"";
  f.file_length_bytes = 1024;
  f.fragment_length_bytes = 512;
  f.fragment_length_uncompressed_bytes = 4096;
  f.fragment_start_offset_token = "";
  f.fragment_end_offset_token = "99";
  f.fragment_row_count = 10;
  f.fragment_start_byte_offset = 0;
  f.min_append_timestamp_ms = 1700000000123;
  return f;
}

TEST(RequestBodies, WrittenByteForByte) {
  struct Case {
    json::Expected<std::string> written;
    std::string expected;
  };
  // Aggregate order is offset_token, then fail_on_uncommitted_rows. The token holds a quote and a
  // backslash, which the expected text shows each escaped with a backslash.
  NvOpenChannelRequest with_token{"tok\"1\\", false};
  FileFragmentInfo encrypted = plain_fragment();
  encrypted.diversifier = "div";
  encrypted.master_key_id = "17";
  encrypted.iv_base64 = "AAEC";
  encrypted.encryption_version = "AES-CTR-128.1";
  // 2^64 + 5 does not fit in 64 bits. The expected text shows it as 18446744073709551621, that is
  // 18446744073709551616 + 5, so the full 128-bit value must reach the output.
  encrypted.min_append_timestamp_ms = (static_cast<unsigned __int128>(1) << 64) + 5;
  // Each case holds an already produced result, so every body is written once, when the array is
  // built, and the loop only compares.
  const Case kCases[] = {
      {NvPipeInfoRequest{}.to_json(),
       R"({"generate_new_token":true,"encryption_version":"AES-CTR-128.1"})"},
      {NvOpenChannelRequest{}.to_json(), R"({"fail_on_uncommitted_rows":true})"},
      {NvOpenChannelRequest{std::nullopt, false}.to_json(),
       R"({"fail_on_uncommitted_rows":false})"},
      {with_token.to_json(), R"({"offset_token":"tok\"1\\","fail_on_uncommitted_rows":false})"},
      {NvOpenChannelRequest{"", true}.to_json(),
       R"({"offset_token":"","fail_on_uncommitted_rows":true})"},
      // Well-formed UTF-8 goes out as it stands, escaped only where JSON needs it.
      {NvOpenChannelRequest{"\xc3\xa9\xf0\x9f\x98\x80\t", true}.to_json(),
       "{\"offset_token\":\"\xc3\xa9\xf0\x9f\x98\x80\\t\",\"fail_on_uncommitted_rows\":true}"},
      {NvChannelStatusBatchRequest{}.to_json(), R"({"channel_names":[]})"},
      {NvChannelStatusBatchRequest{{"b", "a\n", "b"}}.to_json(),
       R"({"channel_names":["b","a\n","b"]})"},
      {plain_fragment().to_json(),
       R"({"file_path":"stage/prefix/f1.ndjson.zst","content_type":"application/x-ndjson",)"
       R"("file_etag":"\"etag-1\"","file_length_bytes":1024,"fragment_length_bytes":512,)"
       R"("fragment_length_uncompressed_bytes":4096,"fragment_start_offset_token":"",)"
       R"("fragment_end_offset_token":"99","fragment_row_count":10,"fragment_start_byte_offset":0,)"
       R"("diversifier":null,"master_key_id":null,"iv_base64":null,"encryption_version":null,)"
       R"("min_append_timestamp_ms":1700000000123})"},
      {encrypted.to_json(),
       R"({"file_path":"stage/prefix/f1.ndjson.zst","content_type":"application/x-ndjson",)"
       R"("file_etag":"\"etag-1\"","file_length_bytes":1024,"fragment_length_bytes":512,)"
       R"("fragment_length_uncompressed_bytes":4096,"fragment_start_offset_token":"",)"
       R"("fragment_end_offset_token":"99","fragment_row_count":10,"fragment_start_byte_offset":0,)"
       R"("diversifier":"div","master_key_id":"17","iv_base64":"AAEC",)"
       R"("encryption_version":"AES-CTR-128.1","min_append_timestamp_ms":18446744073709551621})"},
      {serialize_file_fragments({}), "[]"},
  };
  for (const auto& c : kCases) {
    // ASSERT stops at the first failed write, printing the expected text and the error, before the
    // dereference below could touch an empty result.
    ASSERT_TRUE(c.written.has_value()) << c.expected << ": " << c.written.error().to_string();
    EXPECT_EQ(*c.written, c.expected);
  }
}

// A text that is not UTF-8 is refused, never replaced: the service would otherwise store an offset
// token or name that the application never gave. The message names the place, not the bytes.
TEST(RequestBodies, TextThatIsNotUtf8IsRefused) {
  // Each bad fragment differs from a valid one in a single member, so the error can only come from
  // that member.
  FileFragmentInfo bad_token = plain_fragment();
  bad_token.fragment_end_offset_token = "9\x80";
  FileFragmentInfo bad_diversifier = plain_fragment();
  bad_diversifier.diversifier = "\xc0\xaf";  // overlong '/'
  // The valid fragment comes first, so this list shows that writing stops at the second fragment's
  // bad token.
  const std::vector<FileFragmentInfo> list{plain_fragment(), bad_token};
  struct Case {
    std::string name;
    json::Expected<std::string> written;
    std::string message;
  };
  // Indexes count bytes within the offending string, not within the whole body. "ok" followed by a
  // cut sequence reports index 2, and the bad second channel name reports index 1 inside that
  // name.
  const Case kCases[] = {
      {"offset token", NvOpenChannelRequest{"\xff\xfe", true}.to_json(),
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"cut offset token", NvOpenChannelRequest{"ok\xc3", true}.to_json(),
       "incomplete utf-8 byte sequence from index 2"},
      {"surrogate in a channel name", NvChannelStatusBatchRequest{{"a", "b\xed\xa0\x80"}}.to_json(),
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {"encryption version", NvPipeInfoRequest{true, "v\xfe"}.to_json(),
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {"fragment token", bad_token.to_json(), "invalid utf-8 sequence of 1 bytes from index 1"},
      {"fragment diversifier", bad_diversifier.to_json(),
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"second of two fragments", serialize_file_fragments(list),
       "invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const auto& c : kCases) {
    // On an unexpected success the written body is printed, so the wrong output is visible.
    ASSERT_FALSE(c.written.has_value()) << c.name << ": " << *c.written;
    EXPECT_EQ(c.written.error().to_string(),
              "cannot write a string that is not valid UTF-8: " + c.message)
        << c.name;
  }
}

TEST(RequestBodies, FragmentListIsOneJsonArray) {
  std::vector<FileFragmentInfo> list{plain_fragment(), plain_fragment()};
  list[1].file_path = "stage/prefix/f2";
  // UINT64_MAX checks that the largest 64-bit length survives both writing and parsing.
  list[1].file_length_bytes = UINT64_MAX;
  // value() throws if writing failed, which fails the test before any comparison.
  const std::string body = serialize_file_fragments(list).value();
  // The array must be exactly the single-fragment bodies joined by commas, with no spacing.
  EXPECT_EQ(body, "[" + list[0].to_json().value() + "," + list[1].to_json().value() + "]");

  // A second JSON implementation reads the body back member for member and in order.
  auto parsed = nlohmann::ordered_json::parse(body);
  ASSERT_EQ(parsed.size(), 2u);
  std::vector<std::string> keys;
  // ordered_json keeps keys in the order they were read, so this collects the member order as
  // written rather than a sorted one.
  for (const auto& [k, v] : parsed[1].items()) keys.push_back(k);
  const std::vector<std::string> kOrder = {"file_path",
                                           "content_type",
                                           "file_etag",
                                           "file_length_bytes",
                                           "fragment_length_bytes",
                                           "fragment_length_uncompressed_bytes",
                                           "fragment_start_offset_token",
                                           "fragment_end_offset_token",
                                           "fragment_row_count",
                                           "fragment_start_byte_offset",
                                           "diversifier",
                                           "master_key_id",
                                           "iv_base64",
                                           "encryption_version",
                                           "min_append_timestamp_ms"};
  EXPECT_EQ(keys, kOrder);
  EXPECT_EQ(parsed[1]["file_path"], "stage/prefix/f2");
  EXPECT_EQ(parsed[1]["file_length_bytes"].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(parsed[0]["file_etag"], "\"etag-1\"");
  // An unset optional parses back as JSON null, not as a missing key.
  EXPECT_TRUE(parsed[0]["iv_base64"].is_null());
}

}  // namespace
}  // namespace nv
