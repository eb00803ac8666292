// The Java native methods of FFIClient. Each checks the client handle first, then converts its
// Java arguments in order, then runs the engine operation (blocking on the worker runtime for
// the waiting ones) and returns the result envelope.
#include <jni.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings_common/argument_limits.h"
#include "bindings_common/client_creation.h"
#include "bindings_common/handles.h"
#include "bindings_common/ingest_result.h"
#include "bindings_java/java_futures_callback.h"
#include "bindings_java/jni_support.h"
#include "bindings_java/native_call.h"
#include "bindings_java/status_json.h"
#include "prod/ingest_client/ingest_client.h"
#include "util/log/log.h"
#include "util/runtime/runtime.h"

namespace nv::jni {
namespace {

// The argument name that appears in every error about a bad client handle.
constexpr std::string_view kClientArg = "client_ptr";

// A plain borrow, used by dropChannelByName, which logs before checking the handle.
Result<std::shared_ptr<IngestClient>> borrow_client(jlong handle) {
  return handle_borrow<IngestClient>(static_cast<std::uint64_t>(handle), kClientArg);
}

// A native method on the client behind `client_ptr`.
template <typename F>
jstring on_client(JNIEnv* env, jlong client_ptr, F&& body) {
  // Delegates to native_call_on, which passes the borrowed client to body only for a valid handle.
  return native_call_on<IngestClient>(env, client_ptr, kClientArg, std::forward<F>(body));
}

// Builds messages such as "Unable to convert key for argument properties" as a Fatal with the
// given cause.
IngestError collection_error(std::string_view what, std::string_view argument, SharedCause cause) {
  return IngestError::fatal(std::string(what) + " for argument " + std::string(argument),
                            std::move(cause));
}

// The pending Java exception is preferred as the cause. When a JNI call failed without throwing, a
// generic cause naming the call is used instead.
SharedCause failure(JNIEnv* env, std::string_view call) {
  auto thrown = take_java_exception(env);
  return thrown ? thrown : jni_call_failed(call);
}

// The methods of java.util.Iterator, looked up once per call.
struct IteratorMethods {
  // Both IDs are non-null once iterator_methods succeeds.
  jmethodID has_next = nullptr;
  jmethodID next = nullptr;
};

// Looks up the IDs on each call rather than caching them. The class's local reference is freed on
// return, while the IDs go on being used for the iteration.
Result<IteratorMethods> iterator_methods(JNIEnv* env) {
  LocalRef cls(env, env->FindClass("java/util/Iterator"));
  if (!cls) return std::unexpected(IngestError::fatal("java/util/Iterator", failure(env, "FindClass")));
  IteratorMethods m;
  m.has_next = env->GetMethodID(static_cast<jclass>(cls.get()), "hasNext", "()Z");
  if (m.has_next == nullptr) return std::unexpected(IngestError::fatal("hasNext", failure(env, "GetMethodID")));
  m.next = env->GetMethodID(static_cast<jclass>(cls.get()), "next", "()Ljava/lang/Object;");
  if (m.next == nullptr) return std::unexpected(IngestError::fatal("next", failure(env, "GetMethodID")));
  return m;
}

// One step of an iterator: the next element (a new local reference, null for a null element),
// none at the end. A null element is not the end: the collection's hasNext() tells.
Result<std::optional<jobject>> iterator_step(JNIEnv* env, jobject it, const IteratorMethods& m) {
  // The exception from hasNext is taken before next is called. The Fatal has an empty message, so
  // callers wrap its source.
  const jboolean more = env->CallBooleanMethod(it, m.has_next);
  if (auto thrown = take_java_exception(env)) return std::unexpected(IngestError::fatal("", thrown));
  // The end of iteration is nullopt, which is kept apart from a null element: an optional holding
  // a null jobject.
  if (!more) return std::nullopt;
  jobject item = env->CallObjectMethod(it, m.next);
  if (auto thrown = take_java_exception(env)) return std::unexpected(IngestError::fatal("", thrown));
  return item;
}

// Copies a java.util.Map of strings, in its iteration order; null gives an empty map.
Result<ConfigProperties> read_properties(JNIEnv* env, jobject map) {
  constexpr std::string_view kArg = "properties";
  ConfigProperties out;
  // A null map gives an empty property set, not an error.
  if (map == nullptr) return out;
  LocalRef map_class(env, env->FindClass("java/util/Map"));
  // A failed FindClass and an object that is not a Map both give InvalidArgument; the cause tells
  // the two apart.
  if (!map_class || !env->IsInstanceOf(map, static_cast<jclass>(map_class.get()))) {
    return std::unexpected(IngestError{errors::InvalidArgument{
        std::string(kArg), "Unable to convert Java object to Java map",
        map_class ? make_cause("object is not a java.util.Map") : failure(env, "FindClass")}});
  }
  const auto no_iterator = [&](SharedCause c) {
    return std::unexpected(
        collection_error("Unable to convert Java map to Java map iterator", kArg, std::move(c)));
  };
  // The iterator is reached through entrySet and then Set.iterator. Any failure along the way is
  // wrapped as "Unable to convert Java map to Java map iterator".
  jmethodID entry_set = env->GetMethodID(static_cast<jclass>(map_class.get()), "entrySet",
                                         "()Ljava/util/Set;");
  if (entry_set == nullptr) return no_iterator(failure(env, "GetMethodID"));
  LocalRef entries(env, env->CallObjectMethod(map, entry_set));
  if (auto thrown = take_java_exception(env)) return no_iterator(std::move(thrown));
  // A null entry set returned without an exception is still refused.
  if (!entries) return no_iterator(jni_call_failed("Map.entrySet"));
  LocalRef set_class(env, env->FindClass("java/util/Set"));
  if (!set_class) return no_iterator(failure(env, "FindClass"));
  jmethodID iterator = env->GetMethodID(static_cast<jclass>(set_class.get()), "iterator",
                                        "()Ljava/util/Iterator;");
  if (iterator == nullptr) return no_iterator(failure(env, "GetMethodID"));
  LocalRef it(env, env->CallObjectMethod(entries.get(), iterator));
  if (auto thrown = take_java_exception(env)) return no_iterator(std::move(thrown));
  if (!it) return no_iterator(jni_call_failed("Set.iterator"));
  auto methods = iterator_methods(env);
  if (!methods) return no_iterator(methods.error().into_cause());

  const auto step_failed = [&](SharedCause c) {
    return std::unexpected(collection_error(
        "Unable to get next key-value pair from java map iterator", kArg, std::move(c)));
  };
  // The Map.Entry lookups happen before the loop, so a failure there surfaces as a step failure
  // before any entry is read.
  LocalRef entry_class(env, env->FindClass("java/util/Map$Entry"));
  if (!entry_class) return step_failed(failure(env, "FindClass"));
  jmethodID get_key = env->GetMethodID(static_cast<jclass>(entry_class.get()), "getKey",
                                       "()Ljava/lang/Object;");
  if (get_key == nullptr) return step_failed(failure(env, "GetMethodID"));
  jmethodID get_value = env->GetMethodID(static_cast<jclass>(entry_class.get()), "getValue",
                                         "()Ljava/lang/Object;");
  if (get_value == nullptr) return step_failed(failure(env, "GetMethodID"));
  // The budget tracks all entries together, not each one alone.
  PropertiesBudget budget;
  for (;;) {
    auto next = iterator_step(env, it.get(), *methods);
    // The step's error has an empty message, so only its source is carried into the wrapped error.
    if (!next) return step_failed(next.error().source());
    if (!*next) break;
    // Wrapping each element in a LocalRef frees it on every pass, so a large map does not pile up
    // local references.
    LocalRef entry(env, **next);
    // An entry that is a null reference is refused, since getKey cannot be called on it.
    if (!entry) return step_failed(make_cause("the map's entry set holds a null entry"));
    LocalRef key(env, env->CallObjectMethod(entry.get(), get_key));
    if (auto thrown = take_java_exception(env)) return step_failed(std::move(thrown));
    LocalRef value(env, env->CallObjectMethod(entry.get(), get_value));
    if (auto thrown = take_java_exception(env)) return step_failed(std::move(thrown));
    // The key uses java_string_arg's default limit, while the value is read with the kMaxTextBytes
    // limit.
    auto k = java_string_arg(env, key.get(), kArg);
    if (!k) {
      // A too-long key error is returned as it is, so its kind stays recognisable; any other
      // conversion failure is wrapped.
      if (is_too_long(k.error())) return std::unexpected(std::move(k).error());
      return std::unexpected(
          collection_error("Unable to convert key", kArg, k.error().into_cause()));
    }
    auto v = java_string_arg(env, value.get(), kArg, kMaxTextBytes);
    if (!v) {
      // A value above the limit is named by its key.
      if (is_too_long(v.error())) {
        return std::unexpected(property_value_too_long(*k, kMaxTextBytes));
      }
      return std::unexpected(
          collection_error("Unable to convert value", kArg, v.error().into_cause()));
    }
    // Each entry is charged to the budget before it is inserted. A refusal returns the budget's
    // own error and stops the copy.
    if (auto fits = budget.add(*k, v->size()); !fits) {
      return std::unexpected(std::move(fits).error());
    }
    // If two keys convert to the same text, the later one in iteration order replaces the earlier
    // value.
    out.insert_or_assign(std::move(*k), std::move(*v));
  }
  return out;
}

// Copies a java.util.List of strings in list order, duplicates kept.
Result<std::vector<std::string>> read_names(JNIEnv* env, jobject list) {
  constexpr std::string_view kArg = "channel_names";
  // FindClass runs only for a non-null list, so a null list gets the "null reference" cause
  // without any JNI call.
  LocalRef list_class(env, list == nullptr ? nullptr : env->FindClass("java/util/List"));
  if (list == nullptr || !list_class ||
      !env->IsInstanceOf(list, static_cast<jclass>(list_class.get()))) {
    return std::unexpected(IngestError{errors::InvalidArgument{
        std::string(kArg), "unable to convert Java object to Java list",
        list == nullptr ? make_cause("null reference")
                        : (list_class ? make_cause("object is not a java.util.List")
                                      : failure(env, "FindClass"))}});
  }
  auto* cls = static_cast<jclass>(list_class.get());
  jmethodID size = env->GetMethodID(cls, "size", "()I");
  if (size == nullptr) {
    return std::unexpected(collection_error("Unable to get size of java list", kArg,
                                            failure(env, "GetMethodID")));
  }
  // The size is used only to refuse a negative count and to reserve space; the iteration decides
  // which elements are copied.
  const jint count = env->CallIntMethod(list, size);
  if (auto thrown = take_java_exception(env)) {
    return std::unexpected(collection_error("Unable to get size of java list", kArg, thrown));
  }
  jmethodID iterator = env->GetMethodID(cls, "iterator", "()Ljava/util/Iterator;");
  if (iterator == nullptr) {
    return std::unexpected(collection_error("Unable to get iterator for java list", kArg,
                                            failure(env, "GetMethodID")));
  }
  LocalRef it(env, env->CallObjectMethod(list, iterator));
  // A null iterator and a pending exception are both refused; failure() takes the exception if
  // there is one.
  if (!it || env->ExceptionCheck()) {
    return std::unexpected(collection_error("Unable to get iterator for java list", kArg,
                                            failure(env, "List.iterator")));
  }
  // A negative size is refused before the reserve casts it to size_t, where -1 would become a huge
  // request.
  if (count < 0) {
    return std::unexpected(collection_error("Invalid list size", kArg,
                                            make_cause("out of range integral type conversion attempted")));
  }
  auto methods = iterator_methods(env);
  if (!methods) {
    return std::unexpected(collection_error("Unable to get next item from java list iterator",
                                            kArg, methods.error().into_cause()));
  }
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (;;) {
    auto next = iterator_step(env, it.get(), *methods);
    if (!next) {
      return std::unexpected(collection_error("Unable to get next item from java list iterator",
                                              kArg, next.error().source()));
    }
    if (!*next) break;
    // Each item is freed at the end of its pass, as in read_properties.
    LocalRef item(env, **next);
    auto name = java_string_arg(env, item.get(), kArg);
    if (!name) {
      // A too-long name keeps its own error; any other failure is wrapped as "Unable to convert
      // item".
      if (is_too_long(name.error())) return std::unexpected(std::move(name).error());
      return std::unexpected(
          collection_error("Unable to convert item", kArg, name.error().into_cause()));
    }
    names.push_back(std::move(*name));
  }
  return names;
}

// A name getter: the handle, then one of the client's fixed names.
template <typename F>
jstring client_name_getter(JNIEnv* env, jlong client_ptr, F name) {
  return on_client(env, client_ptr, [&](const std::shared_ptr<IngestClient>& client) -> jstring {
    return to_java_result(env, ingest_result_ok_text(name(*client)));
  });
}

}  // namespace
}  // namespace nv::jni

using namespace nv;       // NOLINT(google-build-using-namespace)
using namespace nv::jni;  // NOLINT(google-build-using-namespace)

extern "C" {

// Converts the four names in order, then the optional profile path, then the properties, returning
// the first failure. It then creates the client. On success the client is stored in the handle
// registry, and the handle is returned together with the binary input format.
JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIClient_newClient(
    JNIEnv* env, jclass, jstring client_name, jstring db_name, jstring schema_name,
    jstring pipe_name, jstring profile_json, jobject properties, jboolean is_table_mode) {
  return native_call(env, [&]() -> jstring {
    auto client = java_string_arg(env, client_name, "client_name");
    if (!client) return to_java_error(env, client.error());
    auto db = java_string_arg(env, db_name, "db_name");
    if (!db) return to_java_error(env, db.error());
    auto schema = java_string_arg(env, schema_name, "schema_name");
    if (!schema) return to_java_error(env, schema.error());
    auto pipe = java_string_arg(env, pipe_name, "pipe_name");
    if (!pipe) return to_java_error(env, pipe.error());
    // An absent or unreadable profile path means no profile file; one too long is refused.
    std::string profile;
    if (profile_json != nullptr) {
      // A profile read that fails for any reason other than length is ignored, and an empty path
      // is passed on.
      auto read = java_string_arg(env, profile_json, "profile_json");
      if (read) {
        profile = std::move(*read);
      } else if (is_too_long(read.error())) {
        return to_java_error(env, read.error());
      }
    }
    auto props = read_properties(env, properties);
    if (!props) return to_java_error(env, props.error());

    // ClientIdentifier takes db, schema, pipe and then client name, which is a different order
    // from the Java arguments.
    ClientIdentifier identity(std::move(*db), std::move(*schema), std::move(*pipe),
                              std::move(*client));
    auto created = new_client_internal(std::move(identity), profile, std::move(*props),
                                       is_table_mode != JNI_FALSE, kJavaCallbackThreads);
    if (!created) {
      NV_LOG_INFO(kLogTarget, "Failed to create new Brellin Streaming Client: {}",
                  created.error().fmt_display());
      return to_java_error(env, created.error());
    }
    // The registry takes the client. The returned number is what Java passes back as client_ptr
    // and, eventually, to releaseClient.
    const auto handle = static_cast<std::int64_t>(handle_give(std::move(created->client)));
    NV_LOG_INFO(kLogTarget,
                "Successfully created new Brellin Streaming Client: ptr={}, binary_input_format={}",
                handle, created->binary_input_format);
    return to_java_result(env, ingest_result_ok_record([&](json::Writer& w) {
      w.begin_object();
      // The comma operator writes the key and then its value as one statement.
      w.key("client_ref"), w.i64(handle);
      w.member("binary_input_format", std::string_view(created->binary_input_format));
      w.end_object();
    }));
  });
}

JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIClient_getClientName(
    JNIEnv* env, jclass, jlong client_ptr) {
  return client_name_getter(env, client_ptr, [](const IngestClient& c) { return c.client_name(); });
}

JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIClient_getDBName(JNIEnv* env, jclass,
                                                                            jlong client_ptr) {
  return client_name_getter(env, client_ptr, [](const IngestClient& c) { return c.db_name(); });
}

JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIClient_getSchemaName(
    JNIEnv* env, jclass, jlong client_ptr) {
  return client_name_getter(env, client_ptr, [](const IngestClient& c) { return c.schema_name(); });
}

JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIClient_getPipeName(
    JNIEnv* env, jclass, jlong client_ptr) {
  return client_name_getter(env, client_ptr, [](const IngestClient& c) { return c.pipe_name(); });
}

JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIClient_closeClient(
    JNIEnv* env, jclass, jlong client_ptr, jboolean wait_for_flush, jint timeout_in_seconds) {
  // Unlike closeChannel, the handle is checked through on_client and nothing is logged first.
  return on_client(env, client_ptr, [&](const std::shared_ptr<IngestClient>& client) -> jstring {
    return blocking_with_timeout(
        env, timeout_in_seconds, [&](const RuntimeHandle& rt, auto timeout) {
          return block_on(rt, client->close({.wait_for_flush = wait_for_flush != JNI_FALSE,
                                                .timeout = timeout}));
        });
  });
}

JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIClient_openChannel(
    JNIEnv* env, jclass, jlong client_ptr, jstring channel_name, jstring offset_token,
    jobject callback, jboolean is_elastic) {
  return on_client(env, client_ptr, [&](const std::shared_ptr<IngestClient>& client) -> jstring {
    // Reads the channel name first; a failure to read it ends the call before any other argument
    // is touched.
    auto name = java_string_arg(env, channel_name, "channel_name");
    if (!name) return to_java_error(env, name.error());
    // A token that cannot be read is refused: opening without it would restart the channel at
    // the service's committed offset instead of the one the application asked for.
    std::optional<std::string> token;
    // A null token means none was given and stays an empty optional.
    if (offset_token != nullptr) {
      auto read = java_string_arg(env, offset_token, "offset_token");
      if (!read) return to_java_error(env, read.error());
      token = std::move(*read);
    }
    NV_LOG_INFO(kLogTarget, "openChannel JNI: Channel Name: {}, Offset Token Provided :{}", *name,
                token.has_value());
    // An object without the callback methods would fail the channel's first completion, and
    // with it the whole client: refuse it here. A null callback fails at its global reference.
    if (callback != nullptr) {
      if (auto checked = check_callback_object(env, callback); !checked) {
        return to_java_error(env, checked.error());
      }
    }
    // The callback gets the JavaVM together with a global reference, because a JNIEnv is valid
    // only on its own thread while a JavaVM is not tied to one.
    JavaVM* vm = nullptr;
    if (env->GetJavaVM(&vm) != JNI_OK || vm == nullptr) {
      auto cause = failure(env, "GetJavaVM");
      return to_java_error(env, IngestError::fatal(
                                    "Failed to get JavaVM from JNIEnv: " + cause->message(), cause));
    }
    // A null callback skips NewGlobalRef and is refused just below with the cause "null callback
    // object".
    jobject global = callback == nullptr ? nullptr : env->NewGlobalRef(callback);
    if (global == nullptr) {
      auto cause = callback == nullptr ? make_cause("null callback object")
                                       : failure(env, "NewGlobalRef");
      return to_java_error(
          env, IngestError::fatal("Failed to create GlobalRef for callback object: " +
                                      cause->message(),
                                  cause));
    }
    // The global reference goes to JavaFuturesCallback here, and the callback object is then moved
    // into open_channel.
    SharedFuturesCallback java_callback = std::make_shared<JavaFuturesCallback>(vm, global);
    auto rt = runtime();
    if (!rt) return to_java_error(env, rt.error());
    auto opened = block_on(*rt, client->open_channel(*name, std::move(token),
                                                        std::move(java_callback),
                                                        is_elastic != JNI_FALSE));
    if (!opened) return to_java_error(env, opened.error());
    // The status is converted using the current wall-clock time.
    const auto status = ChannelStatus::from_nv(std::move(opened->result.channel_status),
                                               std::chrono::system_clock::now());
    // The channel is registered only after its status has been converted, and its handle is
    // returned alongside that status.
    const auto handle = static_cast<std::int64_t>(handle_give(std::move(opened->channel)));
    return to_java_result(env, ingest_result_ok_record([&](json::Writer& w) {
      w.begin_object();
      w.key("channel_ref"), w.i64(handle);
      w.key("channel_status");
      write_channel_status(w, status);
      w.end_object();
    }));
  });
}

JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIClient_initiateFlush(
    JNIEnv* env, jclass, jlong client_ptr) {
  return on_client(env, client_ptr, [&](const std::shared_ptr<IngestClient>& client) -> jstring {
    return to_java_result(env, client->initiate_flush());
  });
}

JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIClient_isClientClosed(
    JNIEnv* env, jclass, jlong client_ptr) {
  return on_client(env, client_ptr, [&](const std::shared_ptr<IngestClient>& client) -> jstring {
    return to_java_result(env, ingest_result_ok(!client->get_client_inner().has_value()));
  });
}

JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIClient_dropChannelByName(
    JNIEnv* env, jclass, jlong client_ptr, jstring channel_name) {
  return native_call(env, [&]() -> jstring {
    // The log line comes before the handle check. The borrowed client stays referenced in this
    // frame while the drop blocks.
    NV_LOG_INFO(kLogTarget, "Executing dropChannelByName JNI");
    auto client = borrow_client(client_ptr);
    if (!client) return to_java_error(env, client.error());
    auto name = java_string_arg(env, channel_name, "channel_name");
    if (!name) return to_java_error(env, name.error());
    auto rt = runtime();
    if (!rt) return to_java_error(env, rt.error());
    return to_java_result(env, block_on(*rt, (*client)->drop_channel(std::move(*name))));
  });
}

JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIClient_getChannelStatusBatch(
    JNIEnv* env, jclass, jlong client_ptr, jobject channel_names) {
  return on_client(env, client_ptr, [&](const std::shared_ptr<IngestClient>& client) -> jstring {
    // The names are read before the runtime is fetched, so a bad list is reported even when the
    // runtime is unavailable.
    auto names = read_names(env, channel_names);
    if (!names) return to_java_error(env, names.error());
    auto rt = runtime();
    if (!rt) return to_java_error(env, rt.error());
    // All the names go in one request; the batch serializer writes whatever statuses come back.
    auto statuses = block_on(*rt, client->get_channel_statuses(std::move(*names)));
    if (!statuses) return to_java_error(env, statuses.error());
    return to_java_result(env, ingest_result_ok_record([&](json::Writer& w) {
      write_channel_status_batch(w, *statuses);
    }));
  });
}

JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIClient_waitForFlush(
    JNIEnv* env, jclass, jlong client_ptr, jint timeout_in_seconds) {
  return on_client(env, client_ptr, [&](const std::shared_ptr<IngestClient>& client) -> jstring {
    // Same timeout handling as closeClient, but for a flush wait without closing.
    return blocking_with_timeout(env, timeout_in_seconds, [&](const RuntimeHandle& rt, auto timeout) {
      return block_on(rt, client->wait_for_flush(timeout));
    });
  });
}

// Gives the handle's reference back to the engine. The Java class calls it once, when it closes
// the client; the handle is refused by every method afterwards. A client released without a
// close stops its background tasks when its last reference goes.
JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIClient_releaseClient(
    JNIEnv* env, jclass, jlong client_ptr) {
  return native_call(env, [&]() -> jstring {
    auto released = handle_release<IngestClient>(static_cast<std::uint64_t>(client_ptr), kClientArg);
    if (!released) return to_java_error(env, released.error());
    released->reset();  // the last reference, if it was, goes here on the calling thread
    return to_java_result(env, ingest_result_ok());
  });
}

}  // extern "C"
