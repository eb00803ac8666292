/*
 * Tests build_request and its helpers against the expectations each case sets out: header order,
 * the token-type value per credential kind, where the requestId lands in the URL, agreement with
 * libcurl's own URL parser, request ids after a fork, refusals and their error fields, header
 * overrides, User-Agent replacement, body kinds and their contiguity, and session header capture.
 * The helpers at the top flatten headers to lines, cut the id out of a sent URL and call
 * build_request with fixed defaults, so each test states only what it varies.
 */
#include "prod/nv_client/client_utils/request_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "testing/fake_auth_manager.h"

namespace nv {
namespace {

using nv::testing::FakeAuthManager;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps the headers' iteration order and any repeated names, so ElementsAre checks both order and
// duplicate values such as two Accept lines.
std::vector<std::string> header_lines(const HttpHeaders& h) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h) out.push_back(k + ": " + v);
  return out;
}

// Returns everything after the first "requestId=" (10 characters), which includes a trailing
// fragment when the URL has one; returns "" when the parameter is absent.
std::string request_id_of(const std::string& url) {
  const auto at = url.find("requestId=");
  return at == std::string::npos ? "" : url.substr(at + 10);
}

// Defaults are positional: to set a session or user agent, every argument before it must be passed
// too. The API name is always "insert_rows" and the time limit is always 30 s.
Result<HttpRequest> build(const FakeAuthManager& auth,
                          std::string url = "https://acct.example/v2/x",
                          HttpMethod method = HttpMethod::Post, const ApiBody* body = nullptr,
                          const HeaderHook& hook = {}, std::string token = "tok",
                          std::optional<std::string> session = std::nullopt,
                          std::string user_agent = "ua/1.0") {
  return build_request("insert_rows", url, token, method, body, hook, auth, seconds(30), session,
                       user_agent);
}

// The expected list shows the hook's second Accept value next to the default Accept, before
// Accept-Charset, even though the hook appended it after X-Override. A KAVO credential sends the
// OAUTH token type, and Content-Type comes last, after the auth manager's extra header.
TEST(BuildRequestTest, HeadersInOrder) {
  FakeAuthManager auth("tok", AuthorizationType::KAVO);
  auth.set_extra_headers({{"x-norvane-kavo-token", "svc"}});
  const ApiBody body = ApiBody::json(R"({"a":1})");
  HeaderHook hook = [](HttpHeaders& h) {
    h.append("X-Override", "1");
    h.append("Accept", "text/csv");  // a further value, after the default
  };
  auto req = build(auth, "https://acct.example/v2/x", HttpMethod::Post, &body, hook, "tok", "sess");
  ASSERT_TRUE(req.has_value()) << req.error().message();
  EXPECT_THAT(header_lines(req->headers),
              ElementsAre("User-Agent: ua/1.0", "Accept: application/json", "Accept: text/csv",
                          "Accept-Charset: UTF-8", "X-Norvane-Authorization-Token-Type: OAUTH",
                          "Authorization: Bearer tok", "X-Override: 1", "x-norvane-session: sess",
                          "x-norvane-kavo-token: svc", "Content-Type: application/json"));
  EXPECT_EQ(req->method, HttpMethod::Post);
  EXPECT_EQ(req->timeout, std::chrono::milliseconds(30000));
  // 7 is the byte length of {"a":1}.
  EXPECT_EQ(req->body.size(), 7u);
}

TEST(BuildRequestTest, TokenTypeHeaderByCredentialKind) {
  // KAVO and OAuth both map to "OAUTH"; the other kinds each have their own value.
  const std::pair<AuthorizationType, const char*> cases[] = {
      {AuthorizationType::JWT, "KEYPAIR_JWT"},
      {AuthorizationType::OAuth, "OAUTH"},
      {AuthorizationType::PAT, "PROGRAMMATIC_ACCESS_TOKEN"},
      {AuthorizationType::KAVO, "OAUTH"},
  };
  for (const auto& [type, value] : cases) {
    FakeAuthManager auth("tok", type);
    EXPECT_EQ(default_headers(auth, "ua").get(kTokenTypeHeader), value);
  }
}

TEST(BuildRequestTest, RequestIdIsFreshUuidInTheQuery) {
  FakeAuthManager auth;
  // Lowercase version-4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto plain = build(auth, "https://acct.example/v2/x");
  auto with_query = build(auth, "https://acct.example/v2/rows?offsetToken=5&continuationToken=c");
  ASSERT_TRUE(plain && with_query);
  EXPECT_THAT(plain->url, ::testing::StartsWith("https://acct.example/v2/x?requestId="));
  EXPECT_THAT(with_query->url,
              ::testing::StartsWith("https://acct.example/v2/rows?offsetToken=5&continuationToken="
                                    "c&requestId="));
  const std::string a = request_id_of(plain->url);
  const std::string b = request_id_of(with_query->url);
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_TRUE(std::regex_match(b, uuid)) << b;
  // Two builds in a row must not repeat an id.
  EXPECT_NE(a, b);
}

// The URL as the service gets it: the query parameter added after any query already there, and
// before a fragment, whichever way the URL is written.
TEST(BuildRequestTest, RequestIdJoinsTheQuery) {
  FakeAuthManager auth;
  struct Case {
    std::string url;
    std::string before_id;  // what precedes the id
    std::string after_id;   // what follows it
  };
  // An empty query ("?") gains no extra "&", a host-only URL gains "/" as its path, an uppercase
  // scheme is sent in lowercase, and a fragment stays after the id.
  const Case cases[] = {
      {"https://acct.example/v2/x", "https://acct.example/v2/x?requestId=", ""},
      {"http://acct.example:8080/v2/x?a=1", "http://acct.example:8080/v2/x?a=1&requestId=", ""},
      {"https://acct.example/v2/x?", "https://acct.example/v2/x?requestId=", ""},
      {"https://acct.example", "https://acct.example/?requestId=", ""},
      {"HTTPS://acct.example/v2/x", "https://acct.example/v2/x?requestId=", ""},
      {"https://acct.example/v2/x?a=1#frag", "https://acct.example/v2/x?a=1&requestId=", "#frag"},
  };
  for (const auto& c : cases) {
    auto req = build(auth, c.url);
    ASSERT_TRUE(req.has_value()) << c.url;
    const std::string& sent = req->url;
    ASSERT_TRUE(sent.starts_with(c.before_id)) << c.url << " -> " << sent;
    ASSERT_TRUE(sent.ends_with(c.after_id)) << c.url << " -> " << sent;
    // 36 is the UUID text length (32 hex digits plus 4 hyphens), so nothing else can sit between
    // the prefix, the id and the suffix.
    EXPECT_EQ(sent.size(), c.before_id.size() + 36 + c.after_id.size()) << sent;
  }
}

// Whether a URL is sent, and how, does not depend on whether it had to be parsed: a URL goes out
// exactly when libcurl's parser takes it and its scheme is http(s), and one already in the form
// libcurl writes back goes out as it stands with the id appended.
TEST(BuildRequestTest, UrlsAreTakenAsLibcurlTakesThem) {
  FakeAuthManager auth;
  // The first five URLs are already in the form libcurl writes back; the rest are either
  // normalised or refused by libcurl's parser.
  const std::string cases[] = {
      // Read without a parse.
      "http://127.0.0.1:8080/v2/streaming/data/rows?continuationToken=c&offsetToken=1",
      "https://acct-1.eu.example.com/v2/x?a=%2F%7e&b=!$'()*+,;=:@/?",
      "http://0.0.0.0/",
      "http://a:65535/x",
      "https://Acct.Example/x~y_z.-",
      // Parsed by libcurl.
      "http://a.example:0/x",
      "http://a.example:08080/x",
      "http://a.example:65536/x",
      "http://a.example:99999/x",
      "http://a.example:/x",
      "http://256.1.1.1/x",
      "http://1.2.3/x",
      "http://1.2.3.4.5/x",
      "http://01.2.3.4/x",
      "http://0x7f.0.0.1/x",
      "http://2130706433/x",
      "http://a_b.example/x",
      "http://a..example/x",
      "http://a.example./x",
      "http://-a.example/x",
      "http://a-.example/x",
      "http://[::1]:8080/x",
      "http://user:pw@a.example/x",
      "http://a.example/x y",
      "http://a.example/x\ty",
      "http://a.example/x%zz",
      "http://a.example/x%4",
      "http://a.example/x\\y",
      "http://a.example/x\"y",
      "http://a.example/x{y}|^`[]<>",
      "http://a.example/x\x7f",
      "http://a.example/\xc3\xa9",
      "http://a ex/x",
      "http://a.example?x=1",
      "http://a.example#f/x",
      "http:///x",
      "http://:80/x",
  };
  for (const std::string& url : cases) {
    CURLU* u = curl_url();
    ASSERT_NE(u, nullptr);
    bool takes = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    char* written = nullptr;
    if (takes && curl_url_get(u, CURLUPART_URL, &written, 0) == CURLUE_OK) {
      takes = std::string_view(written).starts_with("http://") ||
              std::string_view(written).starts_with("https://");
    }
    const std::string as_written = written ? written : "";
    curl_free(written);
    curl_url_cleanup(u);

    auto req = build(auth, url);
    ASSERT_EQ(req.has_value(), takes) << url;
    if (!req) continue;
    const std::string& sent = req->url;
    // Trimmed to 36 characters because a fragment may follow the id.
    const std::string id = request_id_of(sent).substr(0, 36);  // a fragment may follow
    ASSERT_EQ(id.size(), 36u) << sent;
    // The exact sent text is predicted only for URLs libcurl writes back unchanged; for the others
    // the test checks acceptance and that an id is present.
    if (as_written == url) {
      const char joint = url.find('?') == std::string::npos ? '?' : '&';
      EXPECT_EQ(sent, url + joint + "requestId=" + id) << url;
    }
  }
}

// Request ids come from random bytes drawn ahead per thread; a forked child must not hand out
// the ids its parent goes on to use.
TEST(BuildRequestTest, ForkedChildDrawsOtherRequestIds) {
  FakeAuthManager auth;
  // The parent builds before forking so that the child inherits a thread that already holds drawn
  // random bytes.
  ASSERT_TRUE(build(auth).has_value());  // the calling thread now holds random bytes
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto req = build(auth);
    const std::string id = req ? request_id_of(req->url) : "";
    // The child reports through its exit status whether the whole id reached the pipe; _exit skips
    // the test framework's teardown in the child.
    const bool written = ::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  // The parent builds after the fork; if the child had handed out the parent's buffered bytes, the
  // two ids would be equal.
  auto req = build(auth);
  ASSERT_TRUE(req.has_value());
  const std::string parent_id = request_id_of(req->url);
  // A 64-byte buffer, so an overlong write from the child shows up as n != 36.
  std::string child_id(64, '\0');
  const ssize_t n = ::read(fds[0], child_id.data(), child_id.size());
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(n, 36);
  child_id.resize(36);
  EXPECT_NE(child_id, parent_id);
}

// Each refusal must come back as HttpClientNonRetryableError with api_name "insert_rows" and the
// URL exactly as given. The cause is a substring of the source error naming what was refused; an
// unsupported method carries no source error.
TEST(BuildRequestTest, Refusals) {
  FakeAuthManager auth;
  HeaderHook bad_name = [](HttpHeaders& h) { h.append("Bad Name", "v"); };
  HeaderHook bad_value = [](HttpHeaders& h) { h.append("X-Ok", "a\nb"); };
  struct Case {
    const char* name;
    std::string url;
    HttpMethod method;
    HeaderHook hook;
    std::string token;
    std::optional<std::string> session;
    std::string error_code;
    std::string cause;  // part of the source error's text ("" for none)
  };
  const Case cases[] = {
      {"patch", "https://a.example/x", HttpMethod::Patch, {}, "tok", {}, "UnsupportedMethod", ""},
      {"token with line feed",
       "https://a.example/x",
       HttpMethod::Post,
       {},
       "to\nk",
       {},
       "RequestBuilderBuildFailed",
       "Authorization"},
      {"override name with space",
       "https://a.example/x",
       HttpMethod::Post,
       bad_name,
       "tok",
       {},
       "RequestBuilderBuildFailed",
       "Bad Name"},
      {"override value with line feed",
       "https://a.example/x",
       HttpMethod::Post,
       bad_value,
       "tok",
       {},
       "RequestBuilderBuildFailed",
       "X-Ok"},
      {"session with control byte",
       "https://a.example/x",
       HttpMethod::Post,
       {},
       "tok",
       std::string("s\x01"),
       "RequestBuilderBuildFailed",
       "x-norvane-session"},
      {"url does not parse",
       "https://[bad/x",
       HttpMethod::Post,
       {},
       "tok",
       {},
       "RequestBuilderBuildFailed",
       "URL"},
      {"not http",
       "ftp://a.example/x",
       HttpMethod::Get,
       {},
       "tok",
       {},
       "RequestBuilderBuildFailed",
       "scheme"},
      // The first failure is the one kept.
      {"url before token",
       "no url",
       HttpMethod::Post,
       {},
       "to\nk",
       {},
       "RequestBuilderBuildFailed",
       "URL"},
  };
  // In the last case the URL is refused ahead of the bad token, so the kept cause names the URL,
  // not Authorization.
  for (const auto& c : cases) {
    auto req = build(auth, c.url, c.method, nullptr, c.hook, c.token, c.session);
    ASSERT_FALSE(req.has_value()) << c.name;
    const auto* e = req.error().get_if<errors::HttpClientNonRetryableError>();
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->error_code, c.error_code) << c.name;
    EXPECT_EQ(e->api_name, "insert_rows");
    EXPECT_EQ(e->url, c.url) << c.name;
    if (c.cause.empty()) {
      EXPECT_EQ(e->source_error, nullptr) << c.name;
    } else {
      ASSERT_NE(e->source_error, nullptr) << c.name;
      EXPECT_THAT(e->source_error->message(), HasSubstr(c.cause)) << c.name;
      // A refused value never shows in the error.
      EXPECT_THAT(e->source_error->message(), ::testing::Not(HasSubstr("to\nk"))) << c.name;
    }
  }
}

// An override whose name matches an existing header adds a value rather than replacing it. The
// lowercase "accept" lookup finds both values, so the lookup ignores case.
TEST(BuildRequestTest, HeaderOverrides) {
  FakeAuthManager auth;
  auto add = build(auth, "https://a.example/x", HttpMethod::Post, nullptr,
                   header_overrides_hook({{"Accept", "text/csv"}}));
  ASSERT_TRUE(add.has_value());
  EXPECT_THAT(add->headers.get_all("accept"), ElementsAre("application/json", "text/csv"));
  // A CR LF in an override value makes the whole build fail; it does not yield a separate Injected
  // header.
  auto refused = build(auth, "https://a.example/x", HttpMethod::Post, nullptr,
                       header_overrides_hook({{"x-trace", "a\r\nInjected: yes"}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().get_if<errors::HttpClientNonRetryableError>()->error_code,
            "RequestBuilderBuildFailed");
}

// A line feed makes the User-Agent fall back to kUnknownUserAgent, while UTF-8 bytes above 0x7f
// are sent unchanged.
TEST(BuildRequestTest, UserAgentThatCannotBeSentIsReplaced) {
  FakeAuthManager auth;
  auto lf = build(auth, "https://a.example/x", HttpMethod::Post, nullptr, {}, "tok", {}, "ua\nx");
  auto utf8 =
      build(auth, "https://a.example/x", HttpMethod::Post, nullptr, {}, "tok", {}, "ua \xC3\xA9");
  ASSERT_TRUE(lf && utf8);
  EXPECT_EQ(lf->headers.get("User-Agent"), kUnknownUserAgent);
  EXPECT_EQ(utf8->headers.get("User-Agent"), "ua \xC3\xA9");
}

TEST(BuildRequestTest, BodyKinds) {
  FakeAuthManager auth;
  const ApiBody json = ApiBody::json("{}");
  const ApiBody form = ApiBody::form({{"grant_type", "x y"}});
  const ApiBody rows = ApiBody::rows(Stream(make_chunks({{'a', '\n'}, {'b', '\n'}})));
  HeaderHook ndjson = [](HttpHeaders& h) { h.append("Content-Type", "application/x-ndjson"); };
  HeaderHook preset = [](HttpHeaders& h) { h.append("Content-Type", "text/plain"); };

  // GET and DELETE without a body must carry neither a body nor a Content-Type.
  auto get = build(auth, "https://a.example/x", HttpMethod::Get);
  auto del = build(auth, "https://a.example/x", HttpMethod::Delete);
  auto j = build(auth, "https://a.example/x", HttpMethod::Put, &json);
  auto f = build(auth, "https://a.example/x", HttpMethod::Post, &form);
  // A form body keeps a Content-Type the hook already set and adds none of its own.
  auto f_preset = build(auth, "https://a.example/x", HttpMethod::Post, &form, preset);
  auto r = build(auth, "https://a.example/x", HttpMethod::Post, &rows, ndjson);
  ASSERT_TRUE(get && del && j && f && f_preset && r);
  for (const auto* q : {&*get, &*del}) {
    EXPECT_FALSE(q->body.has_value());
    EXPECT_FALSE(q->headers.contains("Content-Type"));
  }
  EXPECT_EQ(j->headers.get_all("Content-Type"), std::vector<std::string_view>{"application/json"});
  EXPECT_EQ(f->headers.get_all("Content-Type"),
            std::vector<std::string_view>{"application/x-www-form-urlencoded"});
  // Form encoding turns the space into "+", giving "grant_type=x+y", 14 bytes.
  EXPECT_EQ(f->body.size(), std::string("grant_type=x+y").size());
  EXPECT_EQ(f_preset->headers.get_all("Content-Type"), std::vector<std::string_view>{"text/plain"});
  EXPECT_EQ(r->headers.get_all("Content-Type"),
            std::vector<std::string_view>{"application/x-ndjson"});
  // 4 bytes: "a\n" from the first chunk and "b\n" from the second.
  EXPECT_EQ(r->body.size(), 4u);

  // Every attempt reads the rows from their first byte.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Each for_attempt gives a new source starting at the first byte. The loop reads until read
    // returns 0, and std::get requires that rows in two chunks come as a source, not a buffer.
    RequestBody b = rows.for_attempt();
    auto& source = std::get<std::unique_ptr<HttpBodySource>>(b.variant());
    char buf[16];
    std::string read;
    while (std::size_t n = source->read(buf, sizeof buf)) read.append(buf, n);
    EXPECT_EQ(read, "a\nb\n");
  }
}

// A body that is one buffer reaches the HTTP client as one buffer, sent as it stands together
// with the head: JSON and form bodies, and rows in a single chunk (a compressed batch); rows in
// several chunks are read from their chunks.
TEST(BuildRequestTest, ContiguousBodiesAreHandedOverWhole) {
  const Chunk frame{'z', 's', 't', 'd'};
  // The empty chunks on either side leave one non-empty chunk, so the rows still count as a single
  // buffer.
  const SharedChunks one = make_chunks({{}, frame, {}});
  struct Case {
    const char* name;
    ApiBody body;
    std::optional<std::string> bytes;  // none: read from a source
  };
  // Rows in no chunk are contiguous and empty; two non-empty chunks give no contiguous view
  // (nullopt).
  const Case cases[] = {
      {"json", ApiBody::json(R"({"a":1})"), R"({"a":1})"},
      {"form", ApiBody::form({{"k", "v"}}), "k=v"},
      {"rows in one chunk", ApiBody::rows(Stream(one)), "zstd"},
      {"rows in no chunk", ApiBody::rows(Stream(make_chunks({}))), ""},
      {"rows in two chunks", ApiBody::rows(Stream(make_chunks({{'a'}, {'b'}}))), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RequestBody body = c.body.for_attempt();
    EXPECT_EQ(body.contiguous(), c.bytes);
    // The attempt's size must equal the ApiBody's exact byte count for every kind.
    EXPECT_EQ(body.size(), c.body.size());
  }
  // The one-chunk body points into the shared chunk: no copy per attempt.
  const RequestBody a = ApiBody::rows(Stream(one)).for_attempt();
  // Pointer equality proves the contiguous view reads chunk 1 of the shared chunks directly.
  EXPECT_EQ(a.contiguous()->data(), reinterpret_cast<const char*>((*one)[1].data()));
}

TEST(BuildRequestTest, EmptySessionValueIsStillSent) {
  FakeAuthManager auth;
  // An empty string is a present session, unlike nullopt, so the header is sent with an empty
  // value.
  auto req = build(auth, "https://a.example/x", HttpMethod::Post, nullptr, {}, "tok", "");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->headers.get(kSessionHeader), "");
}

TEST(SessionHeaderTest, Capture) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> expected;
  };
  // The name matches case-insensitively and the first of two values wins. A byte above 0x7f drops
  // the entry, while an empty value is kept as "".
  const Case cases[] = {
      {"absent", {{"X-Other", "1"}}, std::nullopt},
      {"visible ascii and tab", {{"X-Norvane-Session", "abc\tdef ~"}}, "abc\tdef ~"},
      {"first of two", {{"x-norvane-session", "one"}, {"x-norvane-session", "two"}}, "one"},
      {"byte above 0x7f", {{"x-norvane-session", "caf\xC3\xA9"}}, std::nullopt},
      {"empty", {{"x-norvane-session", ""}}, ""},
  };
  for (const auto& c : cases) {
    HttpHeaders h;
    for (const auto& [k, v] : c.headers) h.append(k, v);
    SessionMap session = capture_session_header(h);
    EXPECT_EQ(session_header_value(session), c.expected) << c.name;
    // Whatever the response holds, the captured map has at most one entry.
    EXPECT_LE(session.size(), 1u);
  }
  // Both an empty map and a map without the session name yield nullopt.
  EXPECT_EQ(session_header_value({}), std::nullopt);
  EXPECT_EQ(session_header_value({{"other", "x"}}), std::nullopt);
}

}  // namespace
}  // namespace nv
