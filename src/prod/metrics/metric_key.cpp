#include "prod/metrics/metric_key.h"

#include <functional>
#include <unordered_set>

#include "util/sync/mutex.h"

namespace nv {

namespace {

std::size_t mix(std::size_t seed, std::string_view text) {
  // boost::hash_combine's mixing; the separators keep ("ab","c") and ("a","bc") apart.
  return seed ^ (std::hash<std::string_view>{}(text) + 0x9e3779b97f4a7c15ULL + (seed << 6) +
                 (seed >> 2));
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// The metric names of the process, one copy each. A set's elements never move, and it is never
// destroyed: keys may be copied and compared until the process ends.
const std::string* intern_name(std::string_view name) {
  static Mutex mutex;
  static auto* names = new std::unordered_set<std::string, TextHash, std::equal_to<>>();
  MutexLock lock(mutex);
  auto it = names->find(name);
  if (it == names->end()) it = names->emplace(name).first;
  return &*it;
}

const LabelList& no_labels() {
  static const auto* empty = new LabelList(std::make_shared<const std::vector<MetricLabel>>());
  return *empty;
}

std::size_t key_hash(const std::string& name, const std::vector<MetricLabel>& labels) {
  std::size_t h = mix(labels.size(), name);
  for (const auto& l : labels) h = mix(mix(h, l.key), l.value);
  return h;
}

}  // namespace

LabelList make_label_list(std::vector<MetricLabel> labels) {
  if (labels.empty()) return no_labels();
  return std::make_shared<const std::vector<MetricLabel>>(std::move(labels));
}

MetricKey::MetricKey(std::string_view name, std::vector<MetricLabel> labels)
    : MetricKey(name, make_label_list(std::move(labels))) {}

MetricKey::MetricKey(std::string_view name, LabelList labels)
    : name_(intern_name(name)), labels_(labels ? std::move(labels) : no_labels()) {
  hash_ = key_hash(*name_, *labels_);
}

}  // namespace nv
