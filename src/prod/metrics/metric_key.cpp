#include "prod/metrics/metric_key.h"

#include <functional>
#include <string_view>

namespace nv {

namespace {
std::size_t mix(std::size_t seed, std::string_view text) {
  // boost::hash_combine's mixing; the separators keep ("ab","c") and ("a","bc") apart.
  return seed ^ (std::hash<std::string_view>{}(text) + 0x9e3779b97f4a7c15ULL + (seed << 6) +
                 (seed >> 2));
}
}  // namespace

MetricKey::MetricKey(std::string name, std::vector<MetricLabel> labels)
    : name_(std::move(name)), labels_(std::move(labels)) {
  std::size_t h = mix(labels_.size(), name_);
  for (const auto& l : labels_) h = mix(mix(h, l.key), l.value);
  hash_ = h;
}

}  // namespace nv
