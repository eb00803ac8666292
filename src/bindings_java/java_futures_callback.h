// The channel callback of a Java host: calls markComplete(long[], String) and
// invalidateAllPendingFutures(String) on the Java object given to openChannel.
// Called on a thread of the client's callback dispatcher, and on a Java thread that invalidates
// the channel itself; never on a runtime worker. Each call attaches its thread to the JVM as a
// daemon when needed (a dispatcher thread stays attached until it ends, and is detached then) and
// works inside a local reference frame. Shared by the channel and its tasks; the
// last holder's release deletes the global reference to the Java object.
#pragma once

#include <jni.h>

#include <cstdint>
#include <span>
#include <string>

#include "prod/channel/futures_callback.h"

namespace nv::jni {

class JavaFuturesCallback final : public FuturesCallback {
 public:
  // Takes over `callback`, a global reference.
  JavaFuturesCallback(JavaVM* vm, jobject callback) : vm_(vm), callback_(callback) {}
  ~JavaFuturesCallback() override;
  JavaFuturesCallback(const JavaFuturesCallback&) = delete;
  JavaFuturesCallback& operator=(const JavaFuturesCallback&) = delete;

  Result<void> mark_complete(std::span<const std::int64_t> ranges,
                             const Result<void>& result) override;
  Result<void> invalidate_all_pending_futures(const IngestError& error) override;

 private:
  JavaVM* vm_;
  jobject callback_;
};

// Refuses, as InvalidArgument naming "callback", an object whose class lacks either callback
// method (markComplete(long[], String), invalidateAllPendingFutures(String)): a channel opened with
// it would fail its first completion. Leaves no Java exception pending.
Result<void> check_callback_object(JNIEnv* env, jobject callback);

// The calling thread's JNIEnv, attaching the thread as a daemon when it is not attached yet;
// Fatal "JNI error: {}" when it cannot be had.
Result<JNIEnv*> attach_current_thread(JavaVM* vm);

// A count of array elements as a Java array length: at most 2^31 - 1.
Result<jsize> java_array_length(std::uint64_t count);

// "[3, 5, 9, 9]"
std::string ranges_text(std::span<const std::int64_t> ranges);

}  // namespace nv::jni
