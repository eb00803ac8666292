// Handles given to hosts: the 64-bit address of a reference-counted engine object (a client or a
// channel). Every handle handed out is recorded with its type in a process-wide registry, and
// every handle a host gives back is looked up there before use, so that a stale, freed, foreign
// or wrong-type value is refused with an error instead of being dereferenced.
// Any thread may call these; the registry's shards are guarded by read-write locks held only for
// the look-up. Registered objects stay alive until their last handle is released.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <typeindex>

#include "prod/ingest_error.h"

namespace nv {

namespace detail {
std::uint64_t handle_register(std::type_index type, std::shared_ptr<void> object);
Result<std::shared_ptr<void>> handle_lookup(std::uint64_t handle, std::type_index type,
                                            std::string_view argument_name);
Result<std::shared_ptr<void>> handle_release(std::uint64_t handle, std::type_index type,
                                             std::string_view argument_name);
}  // namespace detail

// Takes one reference to `object` for the host and returns the handle (its address). Handing out
// the same object twice gives the same value, holding two references.
template <typename T>
std::uint64_t handle_give(std::shared_ptr<T> object) {
  return detail::handle_register(std::type_index(typeid(T)),
                                 std::static_pointer_cast<void>(std::move(object)));
}

// The object behind a live handle of type T, for the duration of one call. Zero gives
// InvalidArgument "Null pointer received from wrapper"; a misaligned, unknown, released or
// wrong-type value gives InvalidArgument "Invalid pointer received from wrapper", both naming
// `argument_name`.
template <typename T>
Result<std::shared_ptr<T>> handle_borrow(std::uint64_t handle, std::string_view argument_name) {
  auto found = detail::handle_lookup(handle, std::type_index(typeid(T)), argument_name);
  if (!found) return std::unexpected(std::move(found).error());
  return std::static_pointer_cast<T>(*std::move(found));
}

// Gives back one reference of a handle. The returned pointer is the object, so the caller decides
// where its last reference goes (a client released by the host is shut down there). A handle
// given back more often than it was handed out is refused like an unknown one.
template <typename T>
Result<std::shared_ptr<T>> handle_release(std::uint64_t handle, std::string_view argument_name) {
  auto found = detail::handle_release(handle, std::type_index(typeid(T)), argument_name);
  if (!found) return std::unexpected(std::move(found).error());
  return std::static_pointer_cast<T>(*std::move(found));
}

// How many handles (counting repeats) are live; for tests.
std::size_t live_handle_count();

}  // namespace nv
