// Coroutine shapes that some compilers build wrongly (an object destroyed twice or used after
// it was freed): each is run here with objects that count their constructions and
// destructions and check that they are alive when used. Run under AddressSanitizer as well.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/runtime/bounded_channel.h"
#include "util/runtime/runtime.h"

namespace nv {
namespace {

// Counts live objects; a destruction of a dead object or a use of one is a fault.
struct Tracked {
  // Live Tracked objects; TearDown expects this to be back to zero, so each construction must be
  // matched by exactly one destruction.
  static inline std::atomic<int> live{0};
  // Counts destructions or get() calls on an object whose magic no longer equals kAlive.
  static inline std::atomic<int> faults{0};
  // Written into magic at construction and cleared by the destructor; a second destruction, or a
  // get() after the first, finds it gone and counts a fault.
  static constexpr std::uint64_t kAlive = 0x5eedf00dcafebabe;

  explicit Tracked(int v = 0) : value(v) { ++live; }
  Tracked(const Tracked& o) : value(o.get()) { ++live; }
  Tracked(Tracked&& o) noexcept : value(o.get()) { ++live; }
  Tracked& operator=(const Tracked& o) {
    value = o.get();
    return *this;
  }
  Tracked& operator=(Tracked&& o) noexcept {
    value = o.get();
    return *this;
  }
  // Checks magic before clearing it, so destroying the same storage twice is caught on the second
  // call.
  ~Tracked() {
    if (magic != kAlive) ++faults;
    magic = 0;
    --live;
  }
  int get() const {
    if (magic != kAlive) ++faults;
    return value;
  }

  std::uint64_t magic = kAlive;
  int value;
};

struct Batch {
  int id;
  std::vector<Tracked> rows;
};

// The counters are static and shared by all tests, so SetUp resets them; TearDown then checks that
// every Tracked a test made was destroyed once and never used dead.
class CoroutineShapesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Tracked::live = 0;
    Tracked::faults = 0;
  }
  void TearDown() override {
    EXPECT_EQ(Tracked::live.load(), 0);
    EXPECT_EQ(Tracked::faults.load(), 0);
  }
  // Declared before h_ because h_ is initialised from it, and members are initialised in
  // declaration order.
  std::unique_ptr<Runtime> rt_ = std::move(Runtime::create(2u).value());
  RuntimeHandle h_ = rt_->handle();
};

asio::awaitable<Tracked> make(int v) {
  co_return Tracked(v);
}

// Capacity 4 holds all three batches, so no send waits; the receiver drains them with try_recv
// after block_on returns.
TEST_F(CoroutineShapesTest, AggregateBuiltInsideCoAwaitAndPassedByValue) {
  auto [tx, rx] = std::move(bounded_channel<Batch>(4).value());
  auto sent = block_on(h_, [tx = std::move(tx)]() -> asio::awaitable<bool> {
    bool ok = true;
    for (int id = 0; id < 3; ++id) {
      std::vector<Tracked> rows;
      rows.emplace_back(id * 10);
      rows.emplace_back(id * 10 + 1);
      // The Batch aggregate is a temporary built inside the co_await operand; once ok is false, &&
      // skips the later sends.
      ok = ok && (co_await tx.send(Batch{id, std::move(rows)})).has_value();
    }
    co_return ok;
  });
  EXPECT_TRUE(sent.value());
  for (int id = 0; id < 3; ++id) {
    auto b = rx.try_recv();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->id, id);
    ASSERT_EQ(b->rows.size(), 2u);
    // For id 2 the rows hold 20 and 21, so rows[1] must read 21.
    EXPECT_EQ(b->rows[1].get(), id * 10 + 1);
  }
}

TEST_F(CoroutineShapesTest, ConditionalBetweenTwoCoAwaits) {
  auto got = block_on(h_, []() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    // Lives across every suspension below and is assigned from each awaited temporary.
    Tracked x;
    for (bool c : {true, false, true}) {
      // Only the chosen branch's co_await runs; the sequence true, false, true gives 1, 2, 1.
      x = c ? co_await make(1) : co_await make(2);
      out.push_back(x.get());
    }
    co_return out;
  });
  EXPECT_EQ(got.value(), (std::vector<int>{1, 2, 1}));
}

TEST_F(CoroutineShapesTest, LambdaWithAnOwningCaptureCreatedInsideCoAwait) {
  auto got = block_on(h_, []() -> asio::awaitable<int> {
    int total = 0;
    for (int i = 0; i < 3; ++i) {
      // The closure is a temporary that lives to the end of this full expression, so owned and
      // name stay alive while the inner coroutine is suspended.
      total += co_await [owned = std::make_unique<Tracked>(i),
                         name = std::string(64, 'x')]() -> asio::awaitable<int> {
        // Forces a real suspension and resumption before the captures are read.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return owned->get() + static_cast<int>(name.size());
      }();
    }
    co_return total;
  });
  // The owned values sum to 0 + 1 + 2 = 3, and each name adds 64, so the total is 195.
  EXPECT_EQ(got.value(), 0 + 1 + 2 + 3 * 64);
}

}  // namespace
}  // namespace nv
