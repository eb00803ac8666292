#include "bindings_common/handles.h"

#include <array>
#include <mutex>
#include <unordered_map>

#include "util/sync/mutex.h"

namespace nv::detail {
namespace {

struct Entry {
  std::type_index type;
  std::shared_ptr<void> object;
  std::uint64_t count;
};

// Sharded so that hosts appending on many threads do not share one lock's cache line.
struct alignas(64) Shard {
  SharedMutex mutex;
  std::unordered_map<std::uint64_t, Entry> entries NV_GUARDED_BY(mutex);
};

constexpr std::size_t kShards = 16;

std::array<Shard, kShards>& shards() {
  static auto* s = new std::array<Shard, kShards>();  // never destroyed: hosts call during exit
  return *s;
}

Shard& shard_of(std::uint64_t handle) { return shards()[(handle >> 4) % kShards]; }

IngestError pointer_error(std::string_view argument_name, std::string_view message) {
  return IngestError{
      errors::InvalidArgument{std::string(argument_name), std::string(message), nullptr}};
}

Result<void> check_form(std::uint64_t handle, std::string_view argument_name) {
  if (handle == 0) return std::unexpected(pointer_error(argument_name, "Null pointer received from wrapper"));
  if ((handle & 7) != 0) {
    return std::unexpected(pointer_error(argument_name, "Invalid pointer received from wrapper"));
  }
  return {};
}

}  // namespace

std::uint64_t handle_register(std::type_index type, std::shared_ptr<void> object) {
  const auto handle = reinterpret_cast<std::uint64_t>(object.get());
  auto& shard = shard_of(handle);
  WriterLock lock(shard.mutex);
  auto [it, inserted] = shard.entries.try_emplace(handle, Entry{type, object, 0});
  if (!inserted && it->second.type != type) {
    // An address reused by an object of another type while the old entry is live cannot
    // happen: the entry keeps the old object alive.
    it->second = Entry{type, std::move(object), 0};
  }
  ++it->second.count;
  return handle;
}

Result<std::shared_ptr<void>> handle_lookup(std::uint64_t handle, std::type_index type,
                                            std::string_view argument_name) {
  if (auto form = check_form(handle, argument_name); !form) return std::unexpected(form.error());
  auto& shard = shard_of(handle);
  ReaderLock lock(shard.mutex);
  auto it = shard.entries.find(handle);
  if (it == shard.entries.end() || it->second.type != type) {
    return std::unexpected(pointer_error(argument_name, "Invalid pointer received from wrapper"));
  }
  return it->second.object;
}

Result<std::shared_ptr<void>> handle_release(std::uint64_t handle, std::type_index type,
                                             std::string_view argument_name) {
  if (auto form = check_form(handle, argument_name); !form) return std::unexpected(form.error());
  auto& shard = shard_of(handle);
  std::shared_ptr<void> object;
  {
    WriterLock lock(shard.mutex);
    auto it = shard.entries.find(handle);
    if (it == shard.entries.end() || it->second.type != type) {
      return std::unexpected(
          pointer_error(argument_name, "Invalid pointer received from wrapper"));
    }
    object = it->second.object;
    if (--it->second.count == 0) shard.entries.erase(it);
  }
  return object;  // the caller's copy may be the last reference: destroyed outside the lock
}

}  // namespace nv::detail

namespace nv {

std::size_t live_handle_count() {
  std::size_t n = 0;
  for (auto& shard : detail::shards()) {
    ReaderLock lock(shard.mutex);
    for (const auto& [_, e] : shard.entries) n += e.count;
  }
  return n;
}

}  // namespace nv
