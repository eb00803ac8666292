// Scaffolding shared by the runtime's own tests: a fixture owning a three-worker runtime and a
// manual clock, and a bounded queue made in one call. Test code only; each test owns its
// fixture, whose destruction stops the runtime.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <utility>

#include "util/runtime/bounded_channel.h"
#include "util/runtime/runtime.h"
#include "util/time/manual_clock.h"

namespace nv {

class RuntimeTestBase : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt_ = std::move(Runtime::create(3u).value());
  RuntimeHandle h_ = rt_->handle();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

// A bounded queue of `cap` slots, both ends.
template <typename T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> channel(std::size_t cap) {
  return std::move(bounded_channel<T>(cap).value());
}

}  // namespace nv
