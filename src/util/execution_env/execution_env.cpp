/*
 * Builds the platform text from compile-time macros and composes the user agent. It keeps the
 * process-wide record in a write-once atomic cell that is allocated once and never freed.
 * ExecutionEnvironmentInfo::init, get and the free user_agent all forward to that single cell.
 * Init publishes only by winning a compare-exchange, and readers load with acquire, so they see
 * either null or the whole record.
 */
#include "util/execution_env/execution_env.h"

#include "nv_version.h"
#include "util/execution_env/env.h"
#include "util/text/case.h"

namespace nv {

const std::string_view kSdkVersion = "v" NV_INGEST_VERSION;
namespace {

#if defined(_WIN32)
// Names the operating system and its family; an unmatched target gets "unknown" for both.
#define NV_OS "windows"
#define NV_OS_FAMILY "windows"
#elif defined(__APPLE__)
#define NV_OS "macos"
#define NV_OS_FAMILY "unix"
#elif defined(__linux__)
#define NV_OS "linux"
#define NV_OS_FAMILY "unix"
#elif defined(__FreeBSD__)
#define NV_OS "freebsd"
#define NV_OS_FAMILY "unix"
#else
#define NV_OS "unknown"
#define NV_OS_FAMILY "unknown"
#endif

#if defined(__x86_64__) || defined(_M_X64)
// Names the processor architecture; 64-bit is the only RISC-V width named.
#define NV_ARCH "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define NV_ARCH "aarch64"
#elif defined(__i386__) || defined(_M_IX86)
#define NV_ARCH "x86"
#elif defined(__arm__)
#define NV_ARCH "arm"
#elif defined(__powerpc64__)
#define NV_ARCH "powerpc64"
#elif defined(__s390x__)
#define NV_ARCH "s390x"
#elif defined(__riscv) && __riscv_xlen == 64
#define NV_ARCH "riscv64"
#else
#define NV_ARCH "unknown"
#endif

// Adjacent literals join at compile time, so "linux", "unix" and "x86_64" give "linux unix
// x86_64".
constexpr std::string_view kPlatform = NV_OS " " NV_OS_FAMILY " " NV_ARCH;

ExecutionEnvironmentCell& process_cell() {
  // Never destroyed: readers on other threads may still hold the record at exit.
  static auto* cell = new ExecutionEnvironmentCell();
  return *cell;
}

}  // namespace

std::string_view platform_text() {
  return kPlatform;
}

ExecutionEnvironmentInfo ExecutionEnvironmentInfo::build(std::string language,
                                                         std::string language_version, bool shaded,
                                                         std::string sdk_id) {
  std::string platform(kPlatform);
  std::string agent;
  agent.reserve(64 + language.size() + language_version.size());
  agent.append(kUserAgentProduct).append("/").append(kSdkVersion);
  agent.append(" (").append(platform).append(") ");
  // Only the language is lower-cased, so "Python" becomes "python"; the version goes in verbatim,
  // giving a tail such as "python/3.11.4".
  agent.append(to_lower_unicode(language)).append("/").append(language_version);
  return ExecutionEnvironmentInfo{
      std::move(platform), std::move(language), std::move(language_version),
      std::move(sdk_id),   std::move(agent),    shaded};
}

// Frees a record this cell published. The process cell is never destroyed, so this runs only for
// cells created elsewhere, such as in tests.
ExecutionEnvironmentCell::~ExecutionEnvironmentCell() {
  delete record_.load();
}

Result<void> ExecutionEnvironmentCell::init(std::string language, std::string language_version,
                                            bool shaded, std::string sdk_id) {
  // The record is built before the cell is looked at: the set-if-empty alone decides.
  auto* record = new ExecutionEnvironmentInfo(ExecutionEnvironmentInfo::build(
      std::move(language), std::move(language_version), shaded, std::move(sdk_id)));
  const ExecutionEnvironmentInfo* expected = nullptr;
  // Publishes only while the cell is still null, and acq_rel pairs with the acquire in get; the
  // losing caller frees its own copy.
  if (record_.compare_exchange_strong(expected, record, std::memory_order_acq_rel)) return {};
  delete record;
  return std::unexpected(
      IngestError::fatal("ExecutionEnvironmentInfo can only be initialized once per process"));
}

std::string ExecutionEnvironmentCell::user_agent(std::string_view application) const {
  const ExecutionEnvironmentInfo* record = get();
  const std::string_view base = record != nullptr ? record->user_agent : kUnknownUserAgent;
  std::string out;
  // The 7 extra bytes are " (app=" and ")", so "etl" adds 10 characters.
  out.reserve(base.size() + (application.empty() ? 0 : application.size() + 7));
  out.append(base);
  if (!application.empty()) out.append(" (app=").append(application).append(")");
  return out;
}

Result<void> ExecutionEnvironmentInfo::init(std::string language, std::string language_version,
                                            bool shaded, std::string sdk_id) {
  return process_cell().init(std::move(language), std::move(language_version), shaded,
                             std::move(sdk_id));
}

const ExecutionEnvironmentInfo* ExecutionEnvironmentInfo::get() {
  return process_cell().get();
}

std::string user_agent(std::string_view application) {
  return process_cell().user_agent(application);
}

}  // namespace nv
