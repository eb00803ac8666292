// The table of configuration keys in README.md against the record: every key in field order,
// each default as the record's debug text prints it, durations in the unit their names carry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/config/config.h"

namespace nv {
namespace {

struct Row {
  std::string key, default_text, unit;
};

std::string unquoted(std::string cell) {
  while (!cell.empty() && cell.front() == ' ') cell.erase(0, 1);
  while (!cell.empty() && cell.back() == ' ') cell.pop_back();
  if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') {
    cell = cell.substr(1, cell.size() - 2);
  }
  return cell;
}

// The rows between the README's begin and end markers of the key table.
std::vector<Row> readme_rows() {
  std::ifstream in(NV_README_PATH);
  std::vector<Row> rows;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == "<!-- configuration keys: begin -->") inside = true;
    if (line == "<!-- configuration keys: end -->") break;
    if (!inside || !line.starts_with("| `")) continue;
    std::vector<std::string> cells;
    std::stringstream s(line.substr(1));
    std::string cell;
    while (std::getline(s, cell, '|')) cells.push_back(cell);
    if (cells.size() >= 3) rows.push_back({unquoted(cells[0]), unquoted(cells[1]), unquoted(cells[2])});
  }
  return rows;
}

// A duration's debug text ("60s", "1s", "250ms") in milliseconds; -1 for any other text.
long long duration_ms(const std::string& text) {
  const bool ms = text.ends_with("ms");
  if (!ms && !text.ends_with("s")) return -1;
  const std::string digits = text.substr(0, text.size() - (ms ? 2 : 1));
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(digits) * (ms ? 1 : 1000);
}

// "name: value" of every field of the default record, in field order.
std::vector<std::pair<std::string, std::string>> default_fields() {
  std::string text = Config{}.debug_string();
  text = text.substr(std::string("Config { ").size());
  text.resize(text.size() - std::string(" }").size());
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(", ", at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    const std::size_t colon = item.find(": ");
    fields.emplace_back(item.substr(0, colon), item.substr(colon + 2));
    at = end + 2;
  }
  return fields;
}

TEST(ConfigReadme, TableListsEveryKeyWithItsDefaultAndUnit) {
  const std::vector<Row> rows = readme_rows();
  const auto fields = default_fields();
  ASSERT_EQ(fields.size(), kConfigKeyCount);
  ASSERT_EQ(rows.size(), kConfigKeyCount) << "README.md's configuration table";
  for (std::size_t i = 0; i < kConfigKeyCount; ++i) {
    SCOPED_TRACE(rows[i].key);
    EXPECT_EQ(rows[i].key, kConfigKeys[i]);
    EXPECT_EQ(rows[i].key, fields[i].first);
    if (duration_ms(fields[i].second) >= 0) {
      // A duration's default is written in its key's unit: "60s", or "1000ms" for a key in ms.
      EXPECT_EQ(duration_ms(rows[i].default_text), duration_ms(fields[i].second));
      EXPECT_EQ(rows[i].default_text.ends_with("ms"), rows[i].key.ends_with("_ms"));
    } else {
      EXPECT_EQ(rows[i].default_text, fields[i].second);
    }
    if (rows[i].key.ends_with("_seconds")) EXPECT_EQ(rows[i].unit, "seconds");
    if (rows[i].key.ends_with("_ms")) EXPECT_EQ(rows[i].unit, "milliseconds");
    EXPECT_FALSE(rows[i].unit.empty());
  }
}

}  // namespace
}  // namespace nv
