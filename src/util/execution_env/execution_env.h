// The process-wide record of where the library runs (platform, host language and version,
// shaded flag, SDK identifier) and the user agent sent to the service.
// Any thread may call these. The record is written once at bootstrap and never changed or freed;
// readers take no lock and see either no record or the complete one.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "prod/ingest_error.h"

namespace nv {

// "v" followed by the library's version (project(VERSION) in CMakeLists.txt).
extern const std::string_view kSdkVersion;
inline constexpr std::string_view kUserAgentProduct = "BrellinStreamingSDK";
// The user agent before the record is set.
inline constexpr std::string_view kUnknownUserAgent = "BrellinStreamingSDK/unknown";

// The target this library was built for: operating system, its family and the processor
// architecture, lower case, joined by blanks ("linux unix x86_64"; "windows windows x86_64" on
// 64-bit Windows). Fixed at build time.
std::string_view platform_text();

struct ExecutionEnvironmentInfo {
  std::string platform;
  std::string language;  // as the host gave it (not lower-cased)
  std::string language_version;
  std::string sdk_id;
  std::string user_agent;
  bool shaded = false;

  // Builds the record (user agent included) and stores it in the process-wide cell. A second
  // call fails with Fatal "ExecutionEnvironmentInfo can only be initialized once per process"
  // and leaves the first record in place.
  static Result<void> init(std::string language, std::string language_version, bool shaded,
                           std::string sdk_id);
  // The process-wide record, or null before init.
  static const ExecutionEnvironmentInfo* get();

  // Builds a record without storing it.
  static ExecutionEnvironmentInfo build(std::string language, std::string language_version,
                                        bool shaded, std::string sdk_id);
};

// A write-once cell holding one record. The process has one (behind ExecutionEnvironmentInfo);
// tests make their own.
class ExecutionEnvironmentCell {
 public:
  ExecutionEnvironmentCell() = default;
  ExecutionEnvironmentCell(const ExecutionEnvironmentCell&) = delete;
  ExecutionEnvironmentCell& operator=(const ExecutionEnvironmentCell&) = delete;
  ~ExecutionEnvironmentCell();

  Result<void> init(std::string language, std::string language_version, bool shaded,
                    std::string sdk_id);
  const ExecutionEnvironmentInfo* get() const { return record_.load(std::memory_order_acquire); }
  std::string user_agent(std::string_view application) const;

 private:
  std::atomic<const ExecutionEnvironmentInfo*> record_{nullptr};
};

// The user agent of the process's record ("BrellinStreamingSDK/unknown" before bootstrap),
// followed by " (app=<application>)" when `application` is not empty. Never fails.
std::string user_agent(std::string_view application);

}  // namespace nv
