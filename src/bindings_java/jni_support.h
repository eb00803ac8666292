// What every Java native method shares: the pending-exception capture, Java string arguments and
// results (modified UTF-8 both ways), the timeout argument and the result envelope as a Java
// string. No JNI function other than the exception functions is called while a Java exception is
// pending: each step that can raise one takes and clears it first and reports it as an error.
// Stateless; any Java thread, always with the JNIEnv of the calling thread.
#pragma once

#include <jni.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bindings_common/argument_limits.h"
#include "prod/ingest_error.h"

namespace nv::jni {

inline constexpr std::string_view kLogTarget = "core::bindings_java";
inline constexpr std::string_view kDataTypesLogTarget = "core::bindings_java::data_types";

// A local reference deleted when it goes out of scope (native methods and callbacks that loop
// over Java collections would otherwise exceed their local reference capacity).
class LocalRef {
 public:
  LocalRef(JNIEnv* env, jobject ref) : env_(env), ref_(ref) {}
  ~LocalRef() {
    if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
  }
  LocalRef(const LocalRef&) = delete;
  LocalRef& operator=(const LocalRef&) = delete;
  jobject get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  JNIEnv* env_;
  jobject ref_;
};

// If a Java exception is pending, clears it and returns it as a cause ("Java exception: <its
// toString()>"); null when none is pending.
SharedCause take_java_exception(JNIEnv* env);

// A cause for a JNI call that failed without raising: "<call> failed".
SharedCause jni_call_failed(std::string_view call);

// Java's modified UTF-8 (NUL as C0 80, supplementary characters as surrogate pairs) to UTF-8;
// none for bytes that do not decode or a lone surrogate.
std::optional<std::string> modified_utf8_to_utf8(std::string_view bytes);
// UTF-8 to modified UTF-8; bytes that are not UTF-8 become U+FFFD.
std::string utf8_to_modified_utf8(std::string_view text);

// The text of a Java string reference. A null reference, an object that is no String or a
// string that does not decode gives InvalidArgument naming `argument_name`, with the failure as
// its source. A text longer than `limit` bytes of UTF-8 is refused, before its characters are
// copied out of the JVM when its length in UTF-16 units already exceeds the limit, with the
// InvalidArgument of argument_too_long(), which has no source (is_too_long()).
Result<std::string> java_string_arg(JNIEnv* env, jobject value, std::string_view argument_name,
                                    std::size_t limit = kMaxNameBytes);
// Whether a refusal of java_string_arg() is the size limit's.
bool is_too_long(const IngestError& error);

// A new local Java string holding `text`; Fatal "Failed to create JNI string from serialized
// IngestResult" (with the JNI failure, a raised exception cleared) when it cannot be made.
Result<jstring> make_java_string(JNIEnv* env, std::string_view text);

// The Java string a native method returns for the envelope `text`, or null (logged) when it
// cannot be made.
jstring to_java_result(JNIEnv* env, std::string_view text);
jstring to_java_result(JNIEnv* env, const Result<void>& result);
jstring to_java_error(JNIEnv* env, const IngestError& error);

// 0: no timeout; n > 0: n seconds; negative: InvalidArgument "timeout_in_seconds".
Result<std::optional<std::chrono::nanoseconds>> timeout_arg(jint timeout_in_seconds);

}  // namespace nv::jni
