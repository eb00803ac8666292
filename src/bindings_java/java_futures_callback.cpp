/*
 * Forwards channel completions and invalidations from native threads to a Java callback object
 * through JNI. Each callback first gets a JNIEnv from attach_current_thread, which attaches an
 * unattached thread as a daemon and records the VM in a thread-local so that thread is detached
 * when it exits. The callback then does its work inside in_local_frame, so one PopLocalFrame frees
 * every local reference it made. The Java method ID is looked up on every call through
 * void_method, and any Java exception raised on the way is taken, cleared and returned as a Fatal
 * error. check_callback_object uses the same lookup up front to refuse an object that lacks either
 * method.
 */
#include "bindings_java/java_futures_callback.h"

#include <limits>
#include <utility>

#include "bindings_common/ingest_result.h"
#include "bindings_java/jni_support.h"

namespace nv::jni {
namespace {

// Local references the JVM is asked to guarantee for one callback's frame; each call makes only a
// few (class, array, string, exception objects).
constexpr jint kFrameCapacity = 32;

constexpr const char* kMarkComplete = "markComplete";
// JNI descriptors. markComplete takes a long[] and a String, and invalidateAllPendingFutures takes
// a String; both return void. A descriptor that does not match the Java method exactly makes
// GetMethodID fail.
constexpr const char* kMarkCompleteSignature = "([JLjava/lang/String;)V";
constexpr const char* kInvalidate = "invalidateAllPendingFutures";
constexpr const char* kInvalidateSignature = "(Ljava/lang/String;)V";

// A null cause gives the text "JNI error: unknown failure"; the cause is still passed on as the
// source.
IngestError jni_error(SharedCause cause) {
  const std::string text = cause ? cause->message() : std::string("unknown failure");
  return IngestError::fatal("JNI error: " + text, std::move(cause));
}

// Detaches, when the thread ends, a thread that a callback attached, so that the JVM does not
// keep a Java thread object for a worker that is gone.
struct AttachedThread {
  JavaVM* vm = nullptr;
  ~AttachedThread() {
    if (vm != nullptr) vm->DetachCurrentThread();
  }
};
// One per thread. Only attach_current_thread sets its vm, and only after it attached the thread
// itself, so threads that were already attached, such as Java threads, are never detached here.
thread_local AttachedThread attached_thread;

// Runs `body` inside a local reference frame; a frame that cannot be opened or closed is the
// "JNI error" outcome.
template <typename F>
Result<void> in_local_frame(JNIEnv* env, F&& body) {
  if (env->PushLocalFrame(kFrameCapacity) != 0) {
    auto thrown = take_java_exception(env);
    return std::unexpected(jni_error(thrown ? std::move(thrown) : jni_call_failed("PushLocalFrame")));
  }
  // The body's result, success or error, is returned only after the frame is popped. Passing
  // nullptr to PopLocalFrame keeps no reference, so nothing made inside the frame outlives it.
  Result<void> outcome = body();
  env->PopLocalFrame(nullptr);
  return outcome;
}

// The void method `name` of `target`, or the failure: a missing method raises NoSuchMethodError,
// which is taken and cleared here.
Result<jmethodID> void_method(JNIEnv* env, jobject target, const char* name, const char* sig) {
  // The class reference is deleted on return; the jmethodID is not a reference and stays valid.
  LocalRef cls(env, env->GetObjectClass(target));
  jmethodID id = env->GetMethodID(static_cast<jclass>(cls.get()), name, sig);
  if (id == nullptr) {
    auto thrown = take_java_exception(env);
    return std::unexpected(
        jni_error(thrown ? std::move(thrown) : jni_call_failed("GetMethodID")));
  }
  return id;
}

}  // namespace

Result<JNIEnv*> attach_current_thread(JavaVM* vm) {
  void* env = nullptr;
  // JNI_OK means the thread is already attached (a Java thread, or a dispatcher thread attached by
  // an earlier call), and its env is used as is. JNI_EDETACHED is the only code that leads to
  // attaching; any other code is an error.
  const jint got = vm->GetEnv(&env, JNI_VERSION_1_8);
  if (got == JNI_OK) return static_cast<JNIEnv*>(env);
  if (got != JNI_EDETACHED) {
    return std::unexpected(jni_error(make_cause("GetEnv failed with " + std::to_string(got))));
  }
  // JavaVMAttachArgs takes a non-const char* for the thread name, hence the cast. Attaching as a
  // daemon keeps the worker thread from holding the JVM open at exit.
  JavaVMAttachArgs args{JNI_VERSION_1_8, const_cast<char*>("nv"), nullptr};
  const jint attached = vm->AttachCurrentThreadAsDaemon(&env, &args);
  if (attached != JNI_OK) {
    return std::unexpected(jni_error(
        make_cause("AttachCurrentThreadAsDaemon failed with " + std::to_string(attached))));
  }
  // Recorded only after a successful attach, so the thread-local destructor detaches just the
  // threads attached here.
  attached_thread.vm = vm;
  return static_cast<JNIEnv*>(env);
}

Result<void> check_callback_object(JNIEnv* env, jobject callback) {
  for (const auto& [name, signature] : {std::pair{kMarkComplete, kMarkCompleteSignature},
                                        std::pair{kInvalidate, kInvalidateSignature}}) {
    // A failed lookup leaves no exception pending because void_method takes it. Its Fatal error
    // becomes the source of the InvalidArgument.
    auto method = void_method(env, callback, name, signature);
    if (!method) {
      return std::unexpected(IngestError{errors::InvalidArgument{
          "callback",
          std::string("The callback object has no method ") + name + signature +
              "; it must implement markComplete(long[], String) and "
              "invalidateAllPendingFutures(String)",
          method.error().into_cause()}});
    }
  }
  return {};
}

Result<jsize> java_array_length(std::uint64_t count) {
  // jsize is a signed 32-bit jint, so 2147483647 is the largest accepted count and 2147483648 is
  // refused.
  if (count > static_cast<std::uint64_t>(std::numeric_limits<jsize>::max())) {
    return std::unexpected(IngestError::fatal(
        "Element count " + std::to_string(count) +
            " exceeds the largest signed 32-bit integer and cannot be a Java array length",
        make_cause("out of range integral type conversion attempted")));
  }
  return static_cast<jsize>(count);
}

// The values in order, separated by a comma and a space; an empty span gives "[]". Used only to
// build error messages.
std::string ranges_text(std::span<const std::int64_t> ranges) {
  std::string out = "[";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(ranges[i]);
  }
  out += ']';
  return out;
}

JavaFuturesCallback::~JavaFuturesCallback() {
  // The last holder can release on any thread, so attaching may be needed here. If attaching
  // fails, the global reference is left as it is.
  auto env = attach_current_thread(vm_);
  // Without an environment (the JVM is gone) there is nothing left to release.
  if (env) (*env)->DeleteGlobalRef(callback_);
}

Result<void> JavaFuturesCallback::mark_complete(std::span<const std::int64_t> ranges,
                                                const Result<void>& result) {
  auto attached = attach_current_thread(vm_);
  if (!attached) return std::unexpected(std::move(attached).error());
  JNIEnv* env = *attached;
  return in_local_frame(env, [&]() -> Result<void> {
    // Checked before any Java object is made, so a span too long to be an array creates nothing.
    auto length = java_array_length(ranges.size());
    if (!length) return std::unexpected(std::move(length).error());
    // Built before anything can fail so that every error message names the ranges.
    const std::string listed = ranges_text(ranges);
    jlongArray array = env->NewLongArray(*length);
    if (array == nullptr) {
      auto thrown = take_java_exception(env);
      return std::unexpected(IngestError::fatal(
          "Failed to create Java long array for futures in ranges " + listed + ".",
          thrown ? std::move(thrown) : jni_call_failed("NewLongArray")));
    }
    static_assert(sizeof(jlong) == sizeof(std::int64_t));
    // Copies the int64 values directly into the array; the static_assert guarantees that jlong and
    // int64_t have the same width. SetLongArrayRegion reports trouble only by raising, hence the
    // exception check.
    env->SetLongArrayRegion(array, 0, *length, reinterpret_cast<const jlong*>(ranges.data()));
    if (auto thrown = take_java_exception(env)) {
      return std::unexpected(IngestError::fatal(
          "Failed to populate Java long array for futures in ranges " + listed + ".",
          std::move(thrown)));
    }
    // The outcome is serialized into the envelope text by ingest_result_of. Both this string and
    // the array are freed when the frame is popped.
    auto text = make_java_string(env, ingest_result_of(result));
    if (!text) return std::unexpected(std::move(text).error());
    const std::string failed = "Failed to invoke Java markComplete callback for futures in ranges " +
                               listed + ".";
    // Looked up on each call, not cached. A class without the method gives Fatal, with the lookup
    // failure as its source.
    auto method = void_method(env, callback_, kMarkComplete, kMarkCompleteSignature);
    if (!method) return std::unexpected(IngestError::fatal(failed, method.error().into_cause()));
    // An exception thrown by the Java method is taken and cleared, so the thread returns to native
    // code with nothing pending.
    env->CallVoidMethod(callback_, *method, array, *text);
    if (auto thrown = take_java_exception(env)) {
      return std::unexpected(IngestError::fatal(failed, std::move(thrown)));
    }
    return {};
  });
}

Result<void> JavaFuturesCallback::invalidate_all_pending_futures(const IngestError& error) {
  auto attached = attach_current_thread(vm_);
  if (!attached) return std::unexpected(std::move(attached).error());
  JNIEnv* env = *attached;
  return in_local_frame(env, [&]() -> Result<void> {
    // The error is serialized with ingest_result_err. Unlike the mark_complete messages, the
    // failure message names no ranges.
    auto text = make_java_string(env, ingest_result_err(error));
    if (!text) return std::unexpected(std::move(text).error());
    constexpr std::string_view kFailed = "Failed to invoke Java invalidateAllPendingFutures callback";
    auto method = void_method(env, callback_, kInvalidate, kInvalidateSignature);
    if (!method) {
      return std::unexpected(IngestError::fatal(std::string(kFailed), method.error().into_cause()));
    }
    env->CallVoidMethod(callback_, *method, *text);
    if (auto thrown = take_java_exception(env)) {
      return std::unexpected(IngestError::fatal(std::string(kFailed), std::move(thrown)));
    }
    return {};
  });
}

}  // namespace nv::jni
