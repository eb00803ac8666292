// The frame of every Java native method: runs its body, and turns an escaping C++ exception into
// a Fatal envelope, so that nothing but a result text (or null) crosses into Java. A forced unwind
// (the thread being ended) passes through.
// Any Java thread.
#pragma once

#include <cxxabi.h>
#include <jni.h>

#include <exception>
#include <string>

#include "bindings_java/jni_support.h"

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

}  // namespace nv::jni
