// The frame of every Java native method: runs its body, and turns an escaping C++ exception into
// a Fatal envelope, so that nothing but a result text (or null) crosses into Java. A forced unwind
// (the thread being ended) passes through.
// Any Java thread.
#pragma once

#include <cxxabi.h>
#include <jni.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "bindings_common/handles.h"
#include "bindings_java/jni_support.h"
#include "util/runtime/runtime.h"

namespace nv::jni {

template <typename F>
jstring native_call(JNIEnv* env, F&& body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    try {
      return to_java_error(env, IngestError::fatal(std::string("Native method failed: ") + e.what()));
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      return nullptr;
    }
  } catch (...) {
    return nullptr;
  }
}

// The frame of a native method on the engine object behind `handle`: an unknown or released
// handle (named `argument_name`) is the error result, else the result is `body(object)`.
template <typename T, typename F>
jstring native_call_on(JNIEnv* env, jlong handle, std::string_view argument_name, F&& body) {
  return native_call(env, [&]() -> jstring {
    auto object = handle_borrow<T>(static_cast<std::uint64_t>(handle), argument_name);
    if (!object) return to_java_error(env, object.error());
    return body(*object);
  });
}

// A waiting operation: the runtime, then the timeout, then `run(runtime, timeout)` blocking this
// thread, whose result is the method's.
template <typename F>
jstring blocking_with_timeout(JNIEnv* env, jint timeout_in_seconds, F run) {
  auto rt = runtime();
  if (!rt) return to_java_error(env, rt.error());
  auto timeout = timeout_arg(timeout_in_seconds);
  if (!timeout) return to_java_error(env, timeout.error());
  return to_java_result(env, run(*rt, *timeout));
}

}  // namespace nv::jni
