// The identity of a registered metric: its name and its ordered (label key, label value) list.
// A plain value, copied freely from any thread; its hash is computed once, when it is built.
// Its name is interned (the process keeps one copy of each metric name, which are the library's
// own), and its label list is shared: by its copies, and by every key built from the same list
// (a channel's metrics share one), so that a key held by a recorder costs a few words.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nv {

struct MetricLabel {
  std::string key;
  std::string value;
  bool operator==(const MetricLabel&) const = default;
};

// An immutable label list that keys share.
using LabelList = std::shared_ptr<const std::vector<MetricLabel>>;
LabelList make_label_list(std::vector<MetricLabel> labels);

class MetricKey {
 public:
  MetricKey(std::string_view name, std::vector<MetricLabel> labels);
  // Shares `labels` (null: no label).
  MetricKey(std::string_view name, LabelList labels);

  const std::string& name() const noexcept { return *name_; }
  const std::vector<MetricLabel>& labels() const noexcept { return *labels_; }
  const LabelList& label_list() const noexcept { return labels_; }
  std::size_t hash() const noexcept { return hash_; }

  // Same name and same labels in the same order.
  friend bool operator==(const MetricKey& a, const MetricKey& b) {
    return a.hash_ == b.hash_ && a.name_ == b.name_ &&
           (a.labels_ == b.labels_ || *a.labels_ == *b.labels_);
  }

 private:
  const std::string* name_;  // interned: lives until the process ends
  LabelList labels_;         // never null
  std::size_t hash_;
};

struct MetricKeyHash {
  std::size_t operator()(const MetricKey& k) const noexcept { return k.hash(); }
};

}  // namespace nv
