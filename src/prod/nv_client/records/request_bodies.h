// The JSON bodies of the requests sent to the service, written compactly (no white space), with
// their members in a fixed order. Plain values filled by the caller; writing them is a pure
// function, callable from any thread. Writing fails, with the JSON writer's error, when a text
// is not valid UTF-8 (the writer never alters a text; see json_writer.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/json_writer.h"

namespace nv {

// Encryption scheme of the staged files; every pipe-information request asks for it.
inline constexpr std::string_view kPipeEncryptionVersion = "AES-CTR-128.1";

// Body of the pipe-information request: {"generate_new_token":true,"encryption_version":"..."}.
struct NvPipeInfoRequest {
  bool generate_new_token = true;
  std::string encryption_version{kPipeEncryptionVersion};

  json::Expected<void> serialize(json::Writer& w) const;
  json::Expected<std::string> to_json() const;
};

// Body of the open-channel request. Without an offset token the member is left out altogether
// (never written as null).
struct NvOpenChannelRequest {
  std::optional<std::string> offset_token;
  bool fail_on_uncommitted_rows = true;

  json::Expected<void> serialize(json::Writer& w) const;
  json::Expected<std::string> to_json() const;
};

// Body of the bulk channel-status request: the names in the caller's order.
struct NvChannelStatusBatchRequest {
  std::vector<std::string> channel_names;

  json::Expected<void> serialize(json::Writer& w) const;
  json::Expected<std::string> to_json() const;
};

// One registered file fragment. All fifteen members are always written, absent optional texts
// as null.
struct FileFragmentInfo {
  std::string file_path;
  std::string content_type;
  std::string file_etag;
  std::uint64_t file_length_bytes = 0;
  std::uint64_t fragment_length_bytes = 0;
  std::uint64_t fragment_length_uncompressed_bytes = 0;
  std::string fragment_start_offset_token;
  std::string fragment_end_offset_token;
  std::uint64_t fragment_row_count = 0;
  std::uint64_t fragment_start_byte_offset = 0;
  std::optional<std::string> diversifier;
  std::optional<std::string> master_key_id;
  std::optional<std::string> iv_base64;
  std::optional<std::string> encryption_version;
  unsigned __int128 min_append_timestamp_ms = 0;  // milliseconds since the Unix epoch

  json::Expected<void> serialize(json::Writer& w) const;
  json::Expected<std::string> to_json() const;
  bool operator==(const FileFragmentInfo&) const = default;
};

// The insert-file-fragments body: a JSON array of the fragments ("[]" when empty).
json::Expected<std::string> serialize_file_fragments(std::span<const FileFragmentInfo> fragments);

}  // namespace nv
