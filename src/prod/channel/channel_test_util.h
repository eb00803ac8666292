// What the channel pipeline tests share: a loopback service with the data and management
// clients on a manual clock, a recording host callback, metric handles that remember their
// values, and a file sink that keeps every uploaded file. Test programs only.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "prod/channel/channel.h"
#include "prod/channel/file_sink.h"
#include "prod/channel/futures_callback.h"
#include "prod/nv_client/nv_mgmt_client.h"
#include "testing/engine_test.h"
#include "prod/nv_client/nv_data_client.h"
#include "testing/recording_metrics.h"
#include "util/sync/mutex.h"

namespace nv::testing {

// Remembers every call of the host callback; can be told to fail.
class RecordingCallback final : public FuturesCallback {
 public:
  struct Completion {
    std::vector<std::int64_t> ranges;
    std::optional<std::string> error;  // the error's code, when the batch failed
    bool after_invalidation = false;   // invalidate_all_pending_futures was called before
    std::string message = {};          // the error's text, when the batch failed
  };

  Result<void> mark_complete(std::span<const std::int64_t> ranges,
                             const Result<void>& result) override {
    MutexLock lock(mu_);
    completions_.push_back(
        {std::vector<std::int64_t>(ranges.begin(), ranges.end()),
         result ? std::nullopt : std::optional<std::string>(result.error().error_code()),
         !invalidations_.empty(), result ? std::string() : result.error().fmt_display()});
    if (fail_mark_) return std::unexpected(IngestError::fatal("host refused mark_complete"));
    return {};
  }
  Result<void> invalidate_all_pending_futures(const IngestError& error) override {
    MutexLock lock(mu_);
    invalidations_.push_back(error);
    if (fail_invalidate_) return std::unexpected(IngestError::fatal("host refused invalidate"));
    return {};
  }

  void fail_mark_complete() {
    MutexLock lock(mu_);
    fail_mark_ = true;
  }
  void fail_invalidate() {
    MutexLock lock(mu_);
    fail_invalidate_ = true;
  }
  std::vector<Completion> completions() const {
    MutexLock lock(mu_);
    return completions_;
  }
  std::vector<IngestError> invalidations() const {
    MutexLock lock(mu_);
    return invalidations_;
  }

 private:
  mutable Mutex mu_;
  std::vector<Completion> completions_ NV_GUARDED_BY(mu_);
  std::vector<IngestError> invalidations_ NV_GUARDED_BY(mu_);
  bool fail_mark_ NV_GUARDED_BY(mu_) = false;
  bool fail_invalidate_ NV_GUARDED_BY(mu_) = false;
};

// Metric handles by name, remembering their values.
class RecordingMetrics {
 public:
  MetricFactory factory() {
    MetricFactory f;
    f.counter = [this](std::string_view name, MetricScope) { return Counter(counter_cell(name)); };
    f.histogram = [this](std::string_view name, MetricScope) {
      return Histogram(histogram_cell(name));
    };
    f.gauge = [this](std::string_view name, MetricScope) { return Gauge(gauge_cell(name)); };
    return f;
  }
  std::uint64_t counter(std::string_view name) { return counter_cell(name)->value(); }
  std::vector<double> histogram(std::string_view name) { return histogram_cell(name)->values(); }
  double gauge(std::string_view name) { return gauge_cell(name)->value(); }
  // Forgets every handle (handles already given out record into cells nobody reads).
  void reset() {
    MutexLock lock(mu_);
    counters_.clear();
    histograms_.clear();
    gauges_.clear();
  }

 private:
  std::shared_ptr<CounterCell> counter_cell(std::string_view name) {
    MutexLock lock(mu_);
    auto& c = counters_[std::string(name)];
    if (!c) c = std::make_shared<CounterCell>();
    return c;
  }
  std::shared_ptr<RecordingHistogram> histogram_cell(std::string_view name) {
    MutexLock lock(mu_);
    auto& h = histograms_[std::string(name)];
    if (!h) h = std::make_shared<RecordingHistogram>();
    return h;
  }
  std::shared_ptr<GaugeCell> gauge_cell(std::string_view name) {
    MutexLock lock(mu_);
    auto& g = gauges_[std::string(name)];
    if (!g) g = std::make_shared<GaugeCell>();
    return g;
  }
  Mutex mu_;
  std::map<std::string, std::shared_ptr<CounterCell>, std::less<>> counters_ NV_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<RecordingHistogram>, std::less<>> histograms_
      NV_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<GaugeCell>, std::less<>> gauges_ NV_GUARDED_BY(mu_);
};

// A file sink that "encrypts" by decompressing the frame, so that every uploaded file, kept by
// name, is the batch's NDJSON body.
class MemoryFileSink final : public ChannelFileSink {
 public:
  Result<EncryptedFile> encrypt_frame(ChunkList pieces) override {
    if (fail_encrypt) return std::unexpected(IngestError::fatal("encryption failed"));
    Chunk frame;
    for (const Chunk& c : pieces) frame.insert(frame.end(), c.begin(), c.end());
    auto body = decompress_zstd_frame(frame, std::uint64_t{1} << 32);
    if (!body) return std::unexpected(std::move(body).error());
    ChunkList one;
    one.push_back(std::move(*body));
    return EncryptedFile{Stream(make_chunks(std::move(one))), "div", "key-1", "aXY=", "v1"};
  }
  std::string next_file_name() override { return std::to_string(counter_.fetch_add(1)); }
  asio::awaitable<Result<UploadedFileRef>> upload(std::string file_name,
                                                  EncryptedFile file) override {
    Stream payload = std::move(file.payload);
    std::string bytes;
    std::array<std::uint8_t, 4096> buf{};
    while (auto n = payload.read_fill(buf)) bytes.append(buf.begin(), buf.begin() + n);
    MutexLock lock(mu_);
    if (fail_upload) co_return std::unexpected(IngestError{errors::FileUploadError{"stage refused"}});
    files_.emplace_back(file_name, bytes);
    co_return UploadedFileRef{"stage/" + file_name + ".ndjson", "etag-" + file_name};
  }
  std::vector<std::pair<std::string, std::string>> files() const {
    MutexLock lock(mu_);
    return files_;
  }
  std::atomic<bool> fail_encrypt{false};
  std::atomic<bool> fail_upload{false};

 private:
  mutable Mutex mu_;
  std::atomic<std::uint64_t> counter_{0};
  std::vector<std::pair<std::string, std::string>> files_ NV_GUARDED_BY(mu_);
};

// A channel on a loopback service that acknowledges every insert.
class ChannelTest : public EngineTest {
 protected:
  ChannelTest() {
    server->set_handler([](const RecordedRequest& r) {
      ScriptedResponse ok;
      if (r.method == "DELETE") {
        ok.body = R"({"last_committed_offset_token":"42"})";
      } else {
        ok.body = R"({"next_continuation_token":"ct-next"})";
      }
      return ok;
    });
  }

  std::shared_ptr<const DataClient> data_client() {
    return DataClient::create(config, id, "127.0.0.1", http, auth,
                              ExponentialBackoff::from_settings(config.data_retry()), *error_tx,
                              clock);
  }

  ChannelClientParts parts() {
    ChannelClientParts p;
    p.config = config;
    p.data_client = data_client();
    p.management_client = management_client();
    p.created_on_ms = created_on_ms;
    p.file_sink = file_sink;
    p.client_error_sender = *error_tx;
    p.remove_from_cache = [this](const Channel& c) -> Result<bool> {
      MutexLock lock(cache_mu);
      auto it = cache.find(c.channel_name());
      if (it == cache.end() || it->second.get() != &c) return false;
      cache.erase(it);
      return true;
    };
    p.report_error_event = report_error_event;
    p.metrics = metrics.factory();
    p.clock = clock;
    p.runtime = runtime->handle();
    return p;
  }

  // Opens `name` into the cache, with `host` as its callback object (the fixture's recording
  // one when null). Null when the open failed.
  std::shared_ptr<Channel> open(std::string name = "ch", bool elastic = false,
                                SharedFuturesCallback host = nullptr) {
    ChannelIdentifier cid{"DB", "SCH", "PIPE", "client", std::move(name)};
    if (!host) host = callback;
    auto ch = Channel::create(cid, "ct-0", parts(), std::move(host), elastic);
    EXPECT_TRUE(ch.has_value()) << (ch ? "" : ch.error().fmt_display());
    if (!ch) return nullptr;
    MutexLock lock(cache_mu);
    cache[cid.channel_name] = *ch;
    return *ch;
  }

  static Chunk rows(std::string_view text) { return Chunk(text.begin(), text.end()); }

  // From now on the service holds the answer of every insert until the test lets it go.
  void hold_every_answer() {
    server->set_handler([](const RecordedRequest&) {
      ScriptedResponse held;
      held.hold = true;
      held.body = R"({"next_continuation_token":"ct-next"})";
      return held;
    });
  }

  // Opens `name` and sends one row ("0") whose insert reaches the service, whose answer (if it
  // holds answers) has not come. Null when the open failed.
  std::shared_ptr<Channel> open_with_an_insert_on_the_wire(std::string name, bool elastic) {
    const std::size_t sent_before = server->request_count();
    auto ch = open(std::move(name), elastic);
    if (!ch) return nullptr;
    EXPECT_TRUE(ch->append_rows(rows("{}"), 1, "0", "0", elastic));
    EXPECT_TRUE(ch->initiate_flush());
    EXPECT_TRUE(server->wait_for_requests(sent_before + 1));
    return ch;
  }

  std::shared_ptr<RecordingCallback> callback = std::make_shared<RecordingCallback>();
  // The service's creation time of the channels the tests open.
  std::optional<std::int64_t> created_on_ms = 1;
  // The channels' telemetry error events (none reported when empty).
  std::function<void(const IngestError&, std::optional<std::string>)> report_error_event;
  std::shared_ptr<MemoryFileSink> file_sink = std::make_shared<MemoryFileSink>();
  RecordingMetrics metrics;
  Mutex cache_mu;
  std::map<std::string, std::shared_ptr<Channel>> cache NV_GUARDED_BY(cache_mu);
};

}  // namespace nv::testing
