// Shared by the runtime's own tests: a fixture with a three-worker runtime and a manual clock,
// and bounded channels created without a check (a test's capacity is never 0).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <utility>

#include "util/runtime/bounded_channel.h"
#include "util/runtime/runtime.h"
#include "util/time/manual_clock.h"

namespace nv::testing {

class RuntimeFixture : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt_ = std::move(Runtime::create(3u).value());
  RuntimeHandle h_ = rt_->handle();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

template <typename T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> channel(std::size_t cap) {
  return std::move(bounded_channel<T>(cap).value());
}

}  // namespace nv::testing
