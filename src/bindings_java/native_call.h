// The frame of every Java native method: runs its body, and turns an escaping C++ exception into
// a Fatal envelope, so that nothing but a result text (or null) crosses into Java.
// Any Java thread.
#pragma once

#include <jni.h>

#include <exception>
#include <string>

#include "bindings_java/jni_support.h"

namespace nv::jni {

template <typename F>
jstring native_call(JNIEnv* env, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    try {
      return to_java_error(env, IngestError::fatal(std::string("Native method failed: ") + e.what()));
    } catch (...) {
      return nullptr;
    }
  } catch (...) {
    return nullptr;
  }
}

}  // namespace nv::jni
