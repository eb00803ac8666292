#include "bindings_common/argument_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nv {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// "argument: message" of an InvalidArgument.
std::string text(const IngestError& e) {
  const auto* a = e.get_if<errors::InvalidArgument>();
  return a == nullptr ? e.message() : a->argument_name + ": " + a->message;
}

// The refusal a Python or Java host gets for these entries, copied in this order; empty when the
// map is taken.
std::string refusal_of_map(const Entries& entries) {
  PropertiesBudget budget;
  for (const auto& [key, value] : entries) {
    if (key.size() > kMaxNameBytes) return text(argument_too_long("properties", kMaxNameBytes));
    if (value.size() > kMaxTextBytes) return text(property_value_too_long(key, kMaxTextBytes));
    if (auto fits = budget.add(key, value.size()); !fits) return text(fits.error());
  }
  return "";
}

// The same entries as a C host's properties text.
std::string text_of(const Entries& entries) {
  std::string out = "{";
  for (const auto& [key, value] : entries) {
    if (out.size() > 1) out += ", ";
    out += "\"" + key + "\": \"" + value + "\"";
  }
  return out + "}";
}

const std::string kConnection = "https://a.b.c";

// A value just under the limit passes its own check but, with the other properties, trips the
// whole map's: the refusal still names its key, as it names a value above the limit, whichever
// front end the map comes through.
TEST(PropertiesLimit, TheRefusalNamesTheLongValueInEveryFrontEnd) {
  const std::string prefix = "properties: ";
  const struct {
    std::string what;
    Entries entries;
    std::string message;  // after the prefix
  } kCases[] = {
      {"a role 100 bytes under the limit",
       {{"url", kConnection},
        {"role", std::string(kMaxTextBytes - 100, 'r')},
        {"user", "u"},
        {"private_key_file", "/home/ingest/.config/norvane/keys/rsa_key_of_the_service_user.p8"}},
       "properties is longer than the limit of 1048576 bytes; its longest value is that of role "
       "(1048476 bytes)"},
      {"the long value first",
       {{"role", std::string(kMaxTextBytes - 2, 'r')}, {"url", kConnection}},
       "properties is longer than the limit of 1048576 bytes; its longest value is that of role "
       "(1048574 bytes)"},
      {"a role above the limit",
       {{"url", kConnection}, {"role", std::string(kMaxTextBytes + 1, 'r')}},
       "the value of role is longer than the limit of 1048576 bytes"},
      {"four values of a quarter each: the first of the longest is named",
       {{"k0", std::string(kMaxTextBytes / 4, 'v')},
        {"k1", std::string(kMaxTextBytes / 4, 'v')},
        {"k2", std::string(kMaxTextBytes / 4, 'v')},
        {"k3", std::string(kMaxTextBytes / 4, 'v')}},
       "properties is longer than the limit of 1048576 bytes; its longest value is that of k0 "
       "(262144 bytes)"},
      {"a key above its limit",
       {{std::string(kMaxNameBytes + 1, 'k'), std::string(kMaxTextBytes, 'v')}},
       "properties is longer than the limit of 65536 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string map = refusal_of_map(c.entries);
    ASSERT_FALSE(map.empty());
    EXPECT_EQ(map, prefix + c.message);
    EXPECT_EQ(text(properties_text_too_long(text_of(c.entries))), map);
  }
  // Exactly at the limit the map is taken.
  EXPECT_EQ(refusal_of_map({{"role", std::string(kMaxTextBytes - 4, 'r')}}), "");
}

TEST(PropertiesLimit, ATextThatIsNoObjectOfStringsIsRefusedWithoutAKey) {
  const std::string plain = text(argument_too_long("properties", kMaxTextBytes));
  const std::string pad(kMaxTextBytes, ' ');
  for (const std::string& bad : {
           pad,
           "{}" + pad,
           "[\"" + pad + "\"]",
           "{\"role\": 5" + pad + "}",
           "{\"role\": \"" + pad,
           "{\"role\" \"" + pad + "\"}",
           "{\"role\": \"x\" \"user\": \"" + pad + "\"}",
       }) {
    EXPECT_EQ(text(properties_text_too_long(bad)), plain) << bad.substr(0, 12);
  }
  // An escaped quote ends neither a key nor a value; sizes count the text as written.
  EXPECT_EQ(
      text(properties_text_too_long("{\"a\\\"b\": \"x\\\"" + std::string(kMaxTextBytes - 10, 'v') +
                                    "\"}" + std::string(100, ' '))),
      "properties: properties is longer than the limit of 1048576 bytes; its longest value "
      "is that of a\\\"b (1048569 bytes)");
}

}  // namespace
}  // namespace nv
