// The Java native methods of FFIBootstrap and TestUtils.
#include <cxxabi.h>
#include <jni.h>

#include "bindings_common/bootstrap.h"
#include "bindings_common/ingest_result.h"
#include "bindings_java/jni_support.h"
#include "bindings_java/native_call.h"
#include "util/ffi_test/test_log.h"
#include "util/log/log.h"

using nv::jni::java_string_arg;
using nv::jni::native_call;
using nv::jni::to_java_error;
using nv::jni::to_java_result;

extern "C" {

// Reads the four string arguments in order and returns the first failure's error envelope. It then
// fills the settings and runs the shared bootstrap. A failure text from the bootstrap becomes a
// Fatal prefixed "Error during setup:". Success is an Ok envelope holding the empty string.
JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_FFIBootstrap_bootstrap(
    JNIEnv* env, jclass, jstring log_level, jstring metrics_ip, jstring metrics_port,
    jboolean enable_metrics, jlong process_info_refresh_duration_ms, jstring java_version,
    jboolean shaded, jboolean check_kubectl_memory) {
  return native_call(env, [&]() -> jstring {
    auto level = java_string_arg(env, log_level, "log_level");
    if (!level) return to_java_error(env, level.error());
    auto ip = java_string_arg(env, metrics_ip, "metrics_ip");
    if (!ip) return to_java_error(env, ip.error());
    auto port = java_string_arg(env, metrics_port, "metrics_port");
    if (!port) return to_java_error(env, port.error());
    auto version = java_string_arg(env, java_version, "java_version");
    if (!version) return to_java_error(env, version.error());

    nv::BootstrapSettings settings;
    settings.log_level = std::move(*level);
    settings.metrics_ip = std::move(*ip);
    settings.metrics_port = std::move(*port);
    settings.enable_metrics = enable_metrics != JNI_FALSE;
    settings.process_info_refresh_duration_ms = process_info_refresh_duration_ms;
    // The language is fixed for this front end; only its version comes from the Java caller.
    settings.language = "java";
    settings.language_version = std::move(*version);
    settings.shaded = shaded != JNI_FALSE;
    settings.check_kubectl_memory = check_kubectl_memory != JNI_FALSE;
    if (auto failure = nv::bootstrap_internal(settings)) {
      return to_java_error(env, nv::IngestError::fatal("Error during setup:" + *failure));
    }
    NV_LOG_INFO(nv::jni::kLogTarget, "Bootstrap setup completed successfully");
    return to_java_result(env, nv::ingest_result_ok_text(""));
  });
}

// Returns the joined test log as a plain Java string with no envelope, or null when the string
// cannot be made or anything throws.
JNIEXPORT jstring JNICALL Java_com_norvane_ingest_streaming_TestUtils_getTestLog(JNIEnv* env,
                                                                              jclass) {
  try {
    auto made = nv::jni::make_java_string(env, nv::test_log_joined());
    return made ? *made : nullptr;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return nullptr;
  }
}

// Clears the test log; any failure is swallowed, since the method returns nothing to report it
// with.
JNIEXPORT void JNICALL Java_com_norvane_ingest_streaming_TestUtils_clearTestLog(JNIEnv*, jclass) {
  try {
    nv::test_log_clear();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

// For the tests of the Java front end only: adds an entry to the test log.
JNIEXPORT void JNICALL Java_com_norvane_ingest_streaming_TestUtils_pushTestLog(JNIEnv* env, jclass,
                                                                            jstring entry) {
  try {
    // An entry that cannot be read, or that is longer than kMaxTextBytes, is dropped silently.
    auto text = java_string_arg(env, entry, "entry", nv::kMaxTextBytes);
    if (text) nv::test_log_push(std::move(*text));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

}  // extern "C"
