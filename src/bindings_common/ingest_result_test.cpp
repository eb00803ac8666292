/*
 * Tests the envelope builders against exact expected strings, and tests the handle registry's
 * refusals and reference counting. The envelope test compares each builder's output with a
 * literal, covering the escaping of a quote, a backslash, a newline and a control byte. A lone
 * non-UTF-8 byte drives the fallback chain. The handle tests give a shared object to the registry,
 * borrow it, probe bad handles, then release it and check that the object is freed and the live
 * count is restored.
 */
#include "bindings_common/ingest_result.h"

#include <gtest/gtest.h>

#include "bindings_common/handles.h"

namespace nv {
namespace {

TEST(IngestResult, Envelopes) {
  struct Case {
    std::string text;
    std::string_view want;
  };
  const Case cases[] = {
      {ingest_result_ok(), R"({"Ok":null})"},
      {ingest_result_ok(true), R"({"Ok":true})"},
      {ingest_result_ok(false), R"({"Ok":false})"},
      {ingest_result_ok_text("a\"b\\c\n\x01é"), R"({"Ok":"a\"b\\c\n\u0001é"})"},
      {ingest_result_ok_record([](json::Writer& w) {
         w.begin_object();
         w.member("name", "ch");
         w.member("rows", std::uint64_t{3});
         w.end_object();
       }),
       R"({"Ok":{"name":"ch","rows":3}})"},
      {ingest_result_err(IngestError{errors::InvalidArgument{"client_ptr", "Null pointer received from wrapper", nullptr}}),
       R"({"Err":{"error_code":"InvalidArgument","message":"Invalid argument for client_ptr: Null pointer received from wrapper. Source: None","http_status_code":400,"http_status_name":"Bad Request"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.want);
}

TEST(IngestResult, TextThatJsonCannotCarryFallsBackToTheBareFatalObject) {
  // A lone "\xff" is not valid UTF-8, so the writer fails and the text starts with the bare Fatal
  // object instead of {"Ok":.
  const auto text = ingest_result_ok_text("\xff");
  EXPECT_EQ(text.rfind(R"({"error_code":"Fatal","message":"Unexpected failure: can not serialize ingest result into String)", 0), 0u)
      << text;
  // A null cause together with an error writer that returns false reaches the last link of the
  // chain.
  EXPECT_EQ(ingest_result_fallback(nullptr, [](const IngestError&, std::string&) { return false; }),
            "{}");
}

struct Thing {
  int value = 7;
};
struct Other {};

TEST(Handles, RegistryRefusesNullMisalignedUnknownWrongTypeAndReleased) {
  const auto before = live_handle_count();
  auto thing = std::make_shared<Thing>();
  std::weak_ptr<Thing> watch = thing;
  const auto h = handle_give(thing);
  // Dropping the local pointer leaves the registry as the only owner, which the weak pointer check
  // after the release confirms.
  thing.reset();
  EXPECT_EQ(live_handle_count(), before + 1);

  auto borrowed = handle_borrow<Thing>(h, "client_ptr");
  ASSERT_TRUE(borrowed);
  EXPECT_EQ((*borrowed)->value, 7);
  // Clearing the borrowed result drops its reference before the refusal cases and the release are
  // tested.
  borrowed = {};

  struct Case {
    std::uint64_t handle;
    std::string_view message;
  };
  // Handle 0 gets the null message, while the non-zero values the registry never handed out (12
  // and h + 64) get the invalid-pointer message; every refusal carries the argument name given to
  // the borrow.
  const Case cases[] = {
      {0, "Null pointer received from wrapper"},
      {12, "Invalid pointer received from wrapper"},
      {h + 64, "Invalid pointer received from wrapper"},
  };
  for (const auto& c : cases) {
    auto r = handle_borrow<Thing>(c.handle, "channel_ptr");
    ASSERT_FALSE(r) << c.handle;
    const auto* e = r.error().get_if<errors::InvalidArgument>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->argument_name, "channel_ptr");
    EXPECT_EQ(e->message, c.message);
  }
  // A live handle borrowed or released as another type is refused, and the refused release keeps
  // the reference, as the successful release of the right type that follows shows.
  EXPECT_FALSE(handle_borrow<Other>(h, "channel_ptr"));  // wrong type
  EXPECT_FALSE(handle_release<Other>(h, "channel_ptr"));

  ASSERT_TRUE(handle_release<Thing>(h, "client_ptr"));
  EXPECT_TRUE(watch.expired());  // the registry held the last reference
  EXPECT_FALSE(handle_borrow<Thing>(h, "client_ptr"));   // stale
  EXPECT_FALSE(handle_release<Thing>(h, "client_ptr"));  // given back twice
  EXPECT_EQ(live_handle_count(), before);
}

TEST(Handles, SameObjectHandedOutTwiceHoldsTwoReferences) {
  auto thing = std::make_shared<Thing>();
  const auto h1 = handle_give(thing);
  const auto h2 = handle_give(thing);
  // Giving the same object twice yields the same handle but adds a reference each time, so the
  // first release leaves it borrowable and only the second makes it stale.
  EXPECT_EQ(h1, h2);
  ASSERT_TRUE(handle_release<Thing>(h1, "channel_ptr"));
  EXPECT_TRUE(handle_borrow<Thing>(h1, "channel_ptr"));
  ASSERT_TRUE(handle_release<Thing>(h1, "channel_ptr"));
  EXPECT_FALSE(handle_borrow<Thing>(h1, "channel_ptr"));
}

}  // namespace
}  // namespace nv
