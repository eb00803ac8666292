// The identity of a registered metric: its name and its ordered (label key, label value) list.
// A plain value, copied freely from any thread; its hash is computed once, when it is built.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace nv {

struct MetricLabel {
  std::string key;
  std::string value;
  bool operator==(const MetricLabel&) const = default;
};

class MetricKey {
 public:
  MetricKey(std::string name, std::vector<MetricLabel> labels);

  const std::string& name() const noexcept { return name_; }
  const std::vector<MetricLabel>& labels() const noexcept { return labels_; }
  std::size_t hash() const noexcept { return hash_; }

  // Same name and same labels in the same order.
  friend bool operator==(const MetricKey& a, const MetricKey& b) {
    return a.hash_ == b.hash_ && a.name_ == b.name_ && a.labels_ == b.labels_;
  }

 private:
  std::string name_;
  std::vector<MetricLabel> labels_;
  std::size_t hash_;
};

struct MetricKeyHash {
  std::size_t operator()(const MetricKey& k) const noexcept { return k.hash(); }
};

}  // namespace nv
