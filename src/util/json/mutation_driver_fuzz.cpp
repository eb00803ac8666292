// A small stand-in for libFuzzer's driver, for compilers without -fsanitize=fuzzer: it mutates
// the seed inputs at random and feeds them to LLVMFuzzerTestOneInput for a bounded time, under
// whatever sanitizers the program was built with. Takes libFuzzer's command line in part:
//   <program> [-max_total_time=SECONDS] [-runs=N] [-seed=S] [-max_len=BYTES] [corpus dir|file]...
// An input that crashes the target is written to crash-<seed>-<run> in the working directory
// (when built with a sanitizer). Built with -fsanitize-coverage=trace-pc (tools/fuzz.sh does so)
// it keeps every mutant that reaches code no earlier input reached as a further seed; it also
// keeps a random sample of the others, so that mutations build on each other.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// The target under test; each call gets the bytes of g_current, which stays unchanged for the
// length of the call.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Provided by the sanitizer runtimes; absent in a build without sanitizers.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

using Bytes = std::string;

// Coverage: a bitmap of hashed program counters, filled by the compiler's trace-pc hook.
constexpr std::size_t kCoverageBits = 1 << 20;
// One byte per hashed slot, 1 MiB in all; two blocks whose hashes collide share a slot.
unsigned char g_coverage[kCoverageBits];
// Only grows: it counts the slots set so far, so a change across one call shows that the input
// reached a new slot.
std::uint64_t g_new_coverage = 0;

// Global so that dump_current, called from the sanitizer's death path, can write the input that
// was running.
Bytes g_current;
std::uint64_t g_seed = 0;
// 0 while the seeds run, then 1, 2, … for the mutants, so a crash file crash-S-0 comes from a
// seed.
std::uint64_t g_run = 0;

// A file that cannot be opened is skipped silently; no other output is produced on that path.
void dump_current() {
  const std::string name = "crash-" + std::to_string(g_seed) + "-" + std::to_string(g_run);
  if (std::FILE* f = std::fopen(name.c_str(), "wb")) {
    std::fwrite(g_current.data(), 1, g_current.size(), f);
    std::fclose(f);
    std::fprintf(stderr, "mutation driver: crashing input written to %s\n", name.c_str());
  }
}

// Tokens that reach the reader's interesting paths quickly.
const std::vector<std::string_view> kTokens = {"{",
                                               "}",
                                               "[",
                                               "]",
                                               "\"",
                                               ":",
                                               ",",
                                               " ",
                                               "\n",
                                               "\t",
                                               "null",
                                               "true",
                                               "false",
                                               "-",
                                               "0",
                                               "1",
                                               "-0",
                                               "1.5",
                                               "1e3",
                                               "1e999",
                                               "1e-999",
                                               "2.",
                                               "01",
                                               "18446744073709551615",
                                               "18446744073709551616",
                                               "9223372036854775808",
                                               "-9223372036854775809",
                                               "\\",
                                               "\\u",
                                               "\\ud800",
                                               "\\udc00",
                                               "\\ud83d\\ude00",
                                               "\\u00e9",
                                               "\\n",
                                               "\\\"",
                                               "\xc3\xa9",
                                               "\xff",
                                               "\xed\xa0\x80",
                                               "\"stage_location\"",
                                               "\"rowset_stage_location\"",
                                               "\"encryption_info\"",
                                               "\"pipe_encryption_info\"",
                                               "\"parameter_overrides\"",
                                               "\"binary_input_format\"",
                                               "\"max_append_request_buffer_duration_ms\"",
                                               "\"creds\"",
                                               "\"parameters\"",
                                               "\"pipe_key_id\"",
                                               "\"channel_statuses\"",
                                               "\"channel_status\"",
                                               "\"next_continuation_token\"",
                                               "\"last_committed_offset_token\"",
                                               "\"rows_inserted\"",
                                               "\"success\"",
                                               "\"code\"",
                                               "\"UTF-8\"",
                                               "\"HEX\"",
                                               "\"+250\"",
                                               "\"\"",
                                               "[[[[[[[[",
                                               "]]]]]]]]",
                                               "{\"a\":{\"a\":"};

// Every choice comes from one 64-bit Mersenne Twister, so the same seed gives the same sequence of
// choices.
class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  // Returns a value in [0, n) by modulo; n == 0 gives 0, which lets empty inputs pass through
  // without a special case.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

  void mutate(Bytes& b, const std::vector<Bytes>& pool, std::size_t max_len) {
    // One to six edits are stacked on each mutant.
    const std::size_t rounds = 1 + below(6);
    for (std::size_t i = 0; i < rounds; ++i) {
      switch (below(9)) {
        case 0:  // flip a bit
          // The flip and set cases leave an empty input unchanged.
          if (!b.empty()) b[below(b.size())] ^= static_cast<char>(1u << below(8));
          break;
        case 1:  // set a byte
          if (!b.empty()) b[below(b.size())] = static_cast<char>(below(256));
          break;
        case 2:  // insert a byte
          // below(size + 1) lets the new byte land at the very end as well.
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(below(b.size() + 1)),
                   static_cast<char>(below(256)));
          break;
        case 3:  // erase a range
          if (!b.empty()) {
            std::size_t at = below(b.size());
            // The erase length is 1 to min(16, bytes left): with size 5 and at 3 the bound is 2,
            // so one or two bytes go.
            b.erase(at, 1 + below(std::min<std::size_t>(16, b.size() - at)));
          }
          break;
        case 4:  // duplicate a range
          if (!b.empty()) {
            std::size_t at = below(b.size());
            // The copied range starts at at and holds at most 64 bytes, never running past the
            // end; the copy is inserted anywhere, the end included.
            std::size_t len = 1 + below(std::min<std::size_t>(64, b.size() - at));
            Bytes piece = b.substr(at, len);
            b.insert(below(b.size() + 1), piece);
          }
          break;
        case 5:
        case 6: {  // insert or overwrite with a token
          std::string_view t = kTokens[below(kTokens.size())];
          std::size_t at = below(b.size() + 1);
          // An overwrite that would run past the end becomes an insert: with size 4, at 2 and
          // "null", 2 + 4 > 4 inserts.
          if (below(2) == 0 || at + t.size() > b.size()) {
            b.insert(at, t);
          } else {
            b.replace(at, t.size(), t);
          }
          break;
        }
        case 7:  // splice with another input
          if (!pool.empty()) {
            const Bytes& other = pool[below(pool.size())];
            std::size_t cut = below(b.size() + 1);
            std::size_t from = below(other.size() + 1);
            // Keeps b's first cut bytes and other's tail from `from`; either part may be empty, so
            // the result may be empty too.
            b = b.substr(0, cut) + other.substr(from);
          }
          break;
        case 8:  // truncate
          // below(size) is strictly less than size, so a truncation always shortens and can empty
          // the input.
          if (!b.empty()) b.resize(below(b.size()));
          break;
      }
    }
    // The clamp comes after every round, so inserts and splices never hand the target more than
    // max_len bytes.
    if (b.size() > max_len) b.resize(max_len);
  }

 private:
  std::mt19937_64 rng_;
};

// Reads only the regular files in a directory, in sorted order, so the seeds always run in the
// same order; a path that cannot be read adds nothing.
void load(const std::filesystem::path& p, std::vector<Bytes>& out) {
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(p, ec))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) load(f, out);
    return;
  }
  std::ifstream in(p, std::ios::binary);
  if (in) out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Matches a prefix only; digits that strtoull cannot read give 0, so "-runs=x" means no limit on
// the number of runs.
bool flag(std::string_view arg, std::string_view name, std::uint64_t& value) {
  if (arg.substr(0, name.size()) != name) return false;
  value = std::strtoull(std::string(arg.substr(name.size())).c_str(), nullptr, 10);
  return true;
}

}  // namespace

// Called at the start of every basic block of instrumented code; must not be instrumented itself.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  // The return address is the instrumented block's call site, which stands for that block.
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // On a 64-bit pointer the product's top 20 bits remain after the shift by 44, which matches the
  // 2^20 slots; the mask keeps the index in range.
  std::size_t h =
      static_cast<std::size_t>((pc * 0x9E3779B97F4A7C15ull) >> 44) & (kCoverageBits - 1);
  // Only the first visit to a slot counts, so later visits to known code cost one load.
  if (!g_coverage[h]) {
    g_coverage[h] = 1;
    ++g_new_coverage;
  }
}

int main(int argc, char** argv) {
  // runs == 0 means no limit on the number of runs; only the time limit then ends the loop.
  std::uint64_t seconds = 10, runs = 0, max_len = 64 * 1024;
  // Without -seed= the seed comes from the clock, and it is printed so that a session can be
  // repeated.
  g_seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::vector<Bytes> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (flag(a, "-max_total_time=", seconds) || flag(a, "-runs=", runs) ||
        flag(a, "-seed=", g_seed) || flag(a, "-max_len=", max_len))
      continue;
    if (!a.empty() && a[0] == '-') continue;  // other libFuzzer flags are not supported
    load(argv[i], seeds);
  }
  // Keeps the pool non-empty: pool[m.below(0)] would read index 0 of an empty vector.
  if (seeds.empty()) seeds.push_back("{}");
  // The weak symbol's address is null when no sanitizer runtime is linked, and calling it would
  // then crash.
  if (&__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(&dump_current);
  std::fprintf(stderr, "mutation driver: seed=%llu, %zu seed inputs, %llu s\n",
               static_cast<unsigned long long>(g_seed), seeds.size(),
               static_cast<unsigned long long>(seconds));

  // The seeds themselves first.
  for (const auto& s : seeds) {
    g_current = s;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(g_current.data()),
                           g_current.size());
  }

  Mutator m(g_seed);
  std::uint64_t interesting = 0;
  std::vector<Bytes> pool = seeds;
  constexpr std::size_t kPoolLimit = 4096;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The loop stops at the time limit, or after `runs` mutants when a limit is given.
  for (g_run = 1; runs == 0 || g_run <= runs; ++g_run) {
    // The clock is read once every 256 runs, so up to 255 runs may follow the deadline.
    if ((g_run & 255) == 0 && std::chrono::steady_clock::now() >= deadline) break;
    g_current = pool[m.below(pool.size())];
    m.mutate(g_current, pool, max_len);
    // A snapshot taken before the call; any growth afterwards comes from this input.
    const std::uint64_t covered = g_new_coverage;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(g_current.data()),
                           g_current.size());
    if (g_new_coverage != covered) ++interesting;
    // New coverage always keeps the mutant; otherwise one in 64 is kept anyway.
    if (g_new_coverage != covered || m.below(64) == 0) {
      if (pool.size() < kPoolLimit) {
        pool.push_back(g_current);
      } else {
        // Indices start at seeds.size(), so once the pool is full a random mutant is replaced and
        // the seeds at the front stay.
        pool[seeds.size() + m.below(kPoolLimit - seeds.size())] = g_current;
      }
    }
  }
  // g_run is one past the last finished run on both exits, so g_run - 1 counts the mutants that
  // ran.
  std::fprintf(stderr, "mutation driver: done, %llu runs, %llu reached new code, %llu blocks\n",
               static_cast<unsigned long long>(g_run - 1),
               static_cast<unsigned long long>(interesting),
               static_cast<unsigned long long>(g_new_coverage));
  return 0;
}
