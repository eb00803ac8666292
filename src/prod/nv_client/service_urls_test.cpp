/*
 * Compares the built URLs with literal expected strings. The cases cover plain names for each
 * endpoint, names and tokens holding reserved characters that must come out percent-encoded, and
 * segments made only of dots.
 */
#include "prod/nv_client/service_urls.h"

#include <gtest/gtest.h>

namespace nv {
namespace {

// These plain names need no encoding, so the expected paths show them unchanged.
const ClientIdentifier kId{"DB", "SCH", "PIPE", "client", "id-1"};
constexpr std::string_view kOrigin = "https://acct.example.com:443";

TEST(ServiceUrlsTest, PlainNamesGiveTheEndpointPaths) {
  struct Case {
    std::string url;
    std::string_view want;
  };
  const Case cases[] = {
      {service_origin("https", "acct.example.com", 443), kOrigin},
      {urls::hostname(kOrigin), "https://acct.example.com:443/v2/streaming/hostname"},
      {urls::telemetry(kOrigin), "https://acct.example.com:443/telemetry/send/sessionless"},
      {urls::pipe_info(kOrigin, kId),
       "https://acct.example.com:443/v2/streaming/databases/DB/schemas/SCH/pipes/PIPE:pipe-info"},
      {urls::bulk_channel_status(kOrigin, kId),
       "https://acct.example.com:443/v2/streaming/databases/DB/schemas/SCH/pipes/"
       "PIPE:bulk-channel-status"},
      {urls::channel(kOrigin, kId, "ch_1"),
       "https://acct.example.com:443/v2/streaming/databases/DB/schemas/SCH/pipes/PIPE/channels/"
       "ch_1"},
      {urls::insert_rows(kOrigin, kId, "ch", "1", "5", "ct"),
       "https://acct.example.com:443/v2/streaming/data/databases/DB/schemas/SCH/pipes/PIPE/"
       "channels/ch/rows?startOffsetToken=1&endOffsetToken=5&continuationToken=ct"},
      {urls::insert_rows(kOrigin, kId, "ch", "", "", "ct"),
       "https://acct.example.com:443/v2/streaming/data/databases/DB/schemas/SCH/pipes/PIPE/"
       "channels/ch/rows?startOffsetToken=&endOffsetToken=&continuationToken=ct"},
      {urls::insert_file_fragments(kOrigin, kId, "ch", "ct"),
       "https://acct.example.com:443/v2/streaming/data/databases/DB/schemas/SCH/pipes/PIPE/"
       "channels/ch/filebuffer?continuationToken=ct"},
      {urls::insert_rows_elastic(kOrigin, kId, "ch"),
       "https://acct.example.com:443/v2/streaming/data/databases/DB/schemas/SCH/pipes/PIPE/"
       "channels/ch/rows"},
      {urls::insert_file_fragments_elastic(kOrigin, kId, "ch"),
       "https://acct.example.com:443/v2/streaming/data/databases/DB/schemas/SCH/pipes/PIPE/"
       "channels/ch/filebuffer"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.url, c.want);
}

TEST(ServiceUrlsTest, ReservedCharactersCannotChangePathOrQuery) {
  const ClientIdentifier id{"d/b", "s?c", "p#i", "client", "x"};
  // Each reserved character becomes its %XX form: "/" as %2F, "?" as %3F, "#" as %23, space as
  // %20, "&" as %26, "=" as %3D and "%" itself as %25. None of them can therefore end a segment or
  // start a new query part.
  EXPECT_EQ(urls::channel("http://h:1", id, "a b&c=%"),
            "http://h:1/v2/streaming/databases/d%2Fb/schemas/s%3Fc/pipes/p%23i/channels/"
            "a%20b%26c%3D%25");
  // In query values "+" is encoded too, as %2B, alongside "&", "=", "#", "/", space and "%".
  EXPECT_EQ(urls::insert_rows("http://h:1", kId, "c", "a&b=1", "x#y", "t/+ %"),
            "http://h:1/v2/streaming/data/databases/DB/schemas/SCH/pipes/PIPE/channels/c/rows?"
            "startOffsetToken=a%26b%3D1&endOffsetToken=x%23y&continuationToken=t%2F%2B%20%25");
}

TEST(ServiceUrlsTest, DotSegmentsAreEncodedWhole) {
  EXPECT_EQ(encode_path_segment("."), "%2E");
  EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
  // Only all-dot segments are encoded whole; a dot next to other characters stays as it is.
  EXPECT_EQ(encode_path_segment("a.b"), "a.b");
  EXPECT_EQ(encode_path_segment("..a"), "..a");
  // An empty segment stays empty rather than becoming %2E.
  EXPECT_EQ(encode_path_segment(""), "");
  // Non-ASCII bytes are encoded one byte at a time, with upper-case hex.
  EXPECT_EQ(encode_path_segment("\xC3\xA9"), "%C3%A9");
}

}  // namespace
}  // namespace nv
