// Reading an answer that a peer sent before it reset the connection, from the bytes found in the
// socket as it closed.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "prod/nv_client/client_utils/detail/curl_transfer.h"

namespace {

// One row of the table: the bytes and body limit handed to parse_early_answer, and what it should
// yield. When status is empty no answer is expected, and the other fields go unchecked.
struct EarlyAnswerCase {
  const char* name;
  std::string bytes;
  std::size_t max_body;
  // None: the bytes hold no answer.
  std::optional<std::uint16_t> status;
  std::string body;
  // Empty when there is no Content-Length or from_chars cannot read all of it, as with "3x".
  std::optional<std::uint64_t> content_length;
  std::vector<std::pair<std::string, std::string>> headers;
};

TEST(ParseEarlyAnswer, ReadsAFinalAnswerAndRefusesTheRest) {
  // Two limits cut the body: Content-Length 2 trims "noHTTP/1.1 200 OK" to "no", and max_body 4
  // trims "0123456789" to "0123". ": x" has its colon at 0 and "broken" has none, so both are
  // skipped.
  const std::vector<EarlyAnswerCase> cases = {
      {"whole answer",
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 7\r\nX-Id:  a b \r\n\r\ndenied!",
       1024, 403, "denied!", 7, {{"Content-Length", "7"}, {"X-Id", "a b"}}},
      {"bytes after the declared body are not the body",
       "HTTP/1.1 409 Conflict\r\nContent-Length: 2\r\n\r\nnoHTTP/1.1 200 OK", 1024, 409,
       "no", 2, {{"Content-Length", "2"}}},
      {"a body cut short is kept as far as it arrived",
       "HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\npartial", 1024, 500, "partial", 100,
       {{"Content-Length", "100"}}},
      {"no declared length: what arrived, up to the limit",
       "HTTP/1.1 400 Bad\r\nA: 1\r\n\r\n0123456789", 4, 400, "0123", std::nullopt, {{"A", "1"}}},
      {"an unreadable length is not taken",
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 3x\r\n\r\nbody", 1024, 403, "body",
       std::nullopt, {{"Content-Length", "3x"}}},
      {"lines without a name are skipped",
       "HTTP/1.1 401 No\r\n: x\r\nbroken\r\nB: 2\r\n\r\n", 1024, 401, "", std::nullopt,
       {{"B", "2"}}},
      {"an interim answer is no answer", "HTTP/1.1 100 Continue\r\n\r\n", 1024, std::nullopt},
      {"a head not yet whole", "HTTP/1.1 403 Forbidden\r\nContent-Length: 3\r\n", 1024,
       std::nullopt},
      {"a status that is not three digits", "HTTP/1.1 4x3 Odd\r\n\r\n", 1024, std::nullopt},
      {"no status at all", "HTTP/1.1\r\n\r\n", 1024, std::nullopt},
  };
  for (const EarlyAnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<nv::HttpResponse> r = nv::parse_early_answer(c.bytes, c.max_body);
    // ASSERT rather than EXPECT, so a case whose presence is wrong stops before r is dereferenced.
    ASSERT_EQ(r.has_value(), c.status.has_value());
    if (!r) continue;
    EXPECT_EQ(r->status, *c.status);
    EXPECT_EQ(std::string_view(r->body), c.body);
    EXPECT_EQ(r->content_length, c.content_length);
    std::vector<std::pair<std::string, std::string>> headers;
    // Copied into pairs so that order and repeats count, with values already trimmed: " a b "
    // becomes "a b".
    for (const auto& [name, value] : r->headers) headers.emplace_back(name, value);
    EXPECT_EQ(headers, c.headers);
    // The parser never sets a body error, so it stays null in every case.
    EXPECT_EQ(r->body_error, nullptr);
  }
}

}  // namespace
