// The Java native methods of FFIChannel. Appends, flush kicks, invalidation and the getters run
// on the calling Java thread; close, flush waits and status block it on the worker runtime.
#include <jni.h>

#include <string>
#include <utility>

#include "bindings_common/handles.h"
#include "bindings_common/ingest_result.h"
#include "bindings_java/jni_support.h"
#include "bindings_java/native_call.h"
#include "bindings_java/status_json.h"
#include "prod/channel/channel.h"
#include "util/log/log.h"
#include "util/runtime/runtime.h"

namespace nv::jni {
namespace {

// The argument name that appears in every error about a bad channel handle.
constexpr std::string_view kChannelArg = "channel_ptr";

// A plain borrow, used by the methods that log first and then block on the channel. The returned
// shared pointer keeps the channel alive for the whole call.
Result<std::shared_ptr<Channel>> borrow_channel(jlong handle) {
  return handle_borrow<Channel>(static_cast<std::uint64_t>(handle), kChannelArg);
}

// A native method on the channel behind `channel_ptr`.
template <typename F>
jstring on_channel(JNIEnv* env, jlong channel_ptr, F&& body) {
  // Handle checking is delegated to native_call_on, which passes the borrowed channel to body only
  // when the handle is valid.
  return native_call_on<Channel>(env, channel_ptr, kChannelArg, std::forward<F>(body));
}

// The whole Java array, copied into a buffer the engine owns.
Result<Chunk> copy_rows(JNIEnv* env, jbyteArray rows) {
  // Each failure becomes a Fatal whose message embeds the cause's message, and the cause is kept
  // as well.
  const auto failed = [](SharedCause cause) {
    return std::unexpected(
        IngestError::fatal("Failed to convert JNI byte array: " + cause->message(), cause));
  };
  // A null array is refused rather than treated as empty.
  if (rows == nullptr) return failed(make_cause("null byte array"));
  const jsize length = env->GetArrayLength(rows);
  // The pending Java exception is taken after each JNI call, because most JNI calls may not be
  // made while one is pending.
  if (auto thrown = take_java_exception(env)) return failed(std::move(thrown));
  // The buffer takes the array's length and is filled in one region copy; for example, a 1000-byte
  // array gives a 1000-byte chunk.
  Chunk buffer(static_cast<std::size_t>(length));
  env->GetByteArrayRegion(rows, 0, length, reinterpret_cast<jbyte*>(buffer.data()));
  if (auto thrown = take_java_exception(env)) return failed(std::move(thrown));
  return buffer;
}

Result<std::optional<std::string>> optional_string_arg(JNIEnv* env, jstring value,
                                                       std::string_view name) {
  // Null means the token is absent (an empty optional), which is kept apart from a read failure,
  // which becomes an error.
  if (value == nullptr) return std::optional<std::string>{};
  auto text = java_string_arg(env, value, name);
  if (!text) return std::unexpected(std::move(text).error());
  return std::optional<std::string>{std::move(*text)};
}

template <typename F>
jstring channel_text_getter(JNIEnv* env, jlong channel_ptr, F text) {
  // The text callback picks or builds a string from the channel's identifier, and that string is
  // returned as an Ok text envelope.
  return on_channel(env, channel_ptr, [&](const std::shared_ptr<Channel>& channel) -> jstring {
    return to_java_result(env, ingest_result_ok_text(text(channel->identifier())));
  });
}

}  // namespace
}  // namespace nv::jni

using namespace nv;       // NOLINT(google-build-using-namespace)
using namespace nv::jni;  // NOLINT(google-build-using-namespace)

extern "C" {

JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIChannel_appendRows(
    JNIEnv* env, jclass, jlong channel_ptr, jbyteArray rows, jstring start_offset_token,
    jstring end_offset_token, jlong num_rows, jobject /*unused*/, jboolean with_wait) {
  // Converts the rows array first and then the two optional offset tokens, returning the first
  // failure. The jobject parameter is ignored.
  return on_channel(env, channel_ptr, [&](const std::shared_ptr<Channel>& channel) -> jstring {
    auto buffer = copy_rows(env, rows);
    if (!buffer) return to_java_error(env, buffer.error());
    auto start = optional_string_arg(env, start_offset_token, "start_offset_token");
    if (!start) return to_java_error(env, start.error());
    auto end = optional_string_arg(env, end_offset_token, "end_offset_token");
    if (!end) return to_java_error(env, end.error());
    auto appended = channel->append_rows(std::move(*buffer), num_rows, std::move(*start),
                                            std::move(*end), with_wait != JNI_FALSE);
    if (!appended) return to_java_error(env, appended.error());
    // An empty value from append_rows gives {"Ok":null}; otherwise the returned number is written
    // as a signed 64-bit JSON integer.
    if (!*appended) return to_java_result(env, ingest_result_ok());
    const auto id = static_cast<std::int64_t>(**appended);
    return to_java_result(env, ingest_result_ok_record([id](json::Writer& w) { w.i64(id); }));
  });
}

JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIChannel_closeChannel(
    JNIEnv* env, jclass, jlong channel_ptr, jboolean wait_for_flush, jint timeout_in_seconds) {
  return native_call(env, [&]() -> jstring {
    // The log line comes before the handle check, so it appears even for a bad handle.
    NV_LOG_INFO(kLogTarget, "Executing closeChannel JNI");
    auto channel = borrow_channel(channel_ptr);
    if (!channel) return to_java_error(env, channel.error());
    // blocking_with_timeout supplies the worker runtime and the timeout derived from
    // timeout_in_seconds. The close options carry both that timeout and the caller's flush choice.
    return blocking_with_timeout(
        env, timeout_in_seconds, [&](const RuntimeHandle& rt, auto timeout) {
          return block_on(rt, (*channel)->close({.wait_for_flush = wait_for_flush != JNI_FALSE,
                                                 .timeout = timeout}));
        });
  });
}

JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIChannel_waitForFlush(
    JNIEnv* env, jclass, jlong channel_ptr, jint timeout_in_seconds) {
  return native_call(env, [&]() -> jstring {
    NV_LOG_INFO(kLogTarget, "Executing waitForFlush JNI");
    auto channel = borrow_channel(channel_ptr);
    if (!channel) return to_java_error(env, channel.error());
    return blocking_with_timeout(env, timeout_in_seconds, [&](const RuntimeHandle& rt, auto timeout) {
      return block_on(rt, (*channel)->wait_for_flush(timeout));
    });
  });
}

JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIChannel_initiateFlush(
    JNIEnv* env, jclass, jlong channel_ptr) {
  return on_channel(env, channel_ptr, [&](const std::shared_ptr<Channel>& channel) -> jstring {
    // initiate_flush runs on the calling thread without blocking on the runtime, and its result is
    // turned directly into the envelope.
    return to_java_result(env, channel->initiate_flush());
  });
}

JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIChannel_isChannelClosed(
    JNIEnv* env, jclass, jlong channel_ptr) {
  return on_channel(env, channel_ptr, [&](const std::shared_ptr<Channel>& channel) -> jstring {
    // The channel counts as closed when its inner state is absent.
    return to_java_result(env, ingest_result_ok(!channel->get_channel_inner().has_value()));
  });
}

JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIChannel_invalidateChannel(
    JNIEnv* env, jclass, jlong channel_ptr, jstring error_msg) {
  return on_channel(env, channel_ptr, [&](const std::shared_ptr<Channel>& channel) -> jstring {
    // The message is capped at kMaxTextBytes and becomes the text of the Fatal error the channel
    // is invalidated with.
    auto message = java_string_arg(env, error_msg, "error_msg", kMaxTextBytes);
    if (!message) return to_java_error(env, message.error());
    // Calls the host callback on this thread unless completions are still to reach it first (then
    // on a thread of the client's callback dispatcher); an exception it throws is taken and
    // cleared there.
    return to_java_result(env, channel->invalidate_channel(IngestError::fatal(std::move(*message)),
                                                           CallbackSite::kCallingHostThread));
  });
}

JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIChannel_getChannelStatus(
    JNIEnv* env, jclass, jlong channel_ptr) {
  return on_channel(env, channel_ptr, [&](const std::shared_ptr<Channel>& channel) -> jstring {
    // The status query is asynchronous and needs the worker runtime; a missing runtime is returned
    // as the error.
    auto rt = runtime();
    if (!rt) return to_java_error(env, rt.error());
    auto status = block_on(*rt, channel->get_channel_status());
    if (!status) return to_java_error(env, status.error());
    // The status record is written by the shared status serializer, the same one used for the
    // status returned when a channel is opened.
    return to_java_result(env, ingest_result_ok_record(
                                   [&](json::Writer& w) { write_channel_status(w, *status); }));
  });
}

JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIChannel_getChannelName(
    JNIEnv* env, jclass, jlong channel_ptr) {
  return channel_text_getter(env, channel_ptr,
                             [](const ChannelIdentifier& id) { return id.channel_name; });
}

JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIChannel_getDBName(JNIEnv* env, jclass,
                                                                             jlong channel_ptr) {
  return channel_text_getter(env, channel_ptr,
                             [](const ChannelIdentifier& id) { return id.db_name; });
}

JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIChannel_getSchemaName(
    JNIEnv* env, jclass, jlong channel_ptr) {
  return channel_text_getter(env, channel_ptr,
                             [](const ChannelIdentifier& id) { return id.schema_name; });
}

JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIChannel_getPipeName(
    JNIEnv* env, jclass, jlong channel_ptr) {
  return channel_text_getter(env, channel_ptr,
                             [](const ChannelIdentifier& id) { return id.pipe_name; });
}

JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIChannel_getFullyQualifiedPipeName(
    JNIEnv* env, jclass, jlong channel_ptr) {
  // The parts are joined with dots; for example, db "D", schema "S" and pipe "P" give "D.S.P".
  return channel_text_getter(env, channel_ptr, [](const ChannelIdentifier& id) {
    return id.db_name + "." + id.schema_name + "." + id.pipe_name;
  });
}

JNIEXPORT jstring JNICALL
Java_com_norvane_ingest_streaming_FFIChannel_getFullyQualifiedChannelName(JNIEnv* env, jclass,
                                                                          jlong channel_ptr) {
  return channel_text_getter(env, channel_ptr, [](const ChannelIdentifier& id) {
    // As for the pipe name, with the channel name added: "D.S.P.C".
    return id.db_name + "." + id.schema_name + "." + id.pipe_name + "." + id.channel_name;
  });
}

// Gives the handle's reference back to the engine. The Java class calls it once, when it closes
// the channel; the handle is refused by every method afterwards.
JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIChannel_releaseChannel(
    JNIEnv* env, jclass, jlong channel_ptr) {
  return native_call(env, [&]() -> jstring {
    // The release takes the handle out of the registry and returns its reference. Resetting it
    // here means that, if it was the last reference, the channel is destroyed on this thread
    // before Ok is returned.
    auto released = handle_release<Channel>(static_cast<std::uint64_t>(channel_ptr), kChannelArg);
    if (!released) return to_java_error(env, released.error());
    released->reset();
    return to_java_result(env, ingest_result_ok());
  });
}

}  // extern "C"
