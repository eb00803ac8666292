/*
 * Implements the JNI helpers shared by the Java bindings: conversion between Java's modified UTF-8
 * and standard UTF-8, capture of pending Java exceptions as error causes, checking of Java string
 * arguments, creation of Java result strings, and the timeout argument. java_string_arg and
 * make_java_string pass text through the two converters. Each JNI step that can raise is followed
 * by take_java_exception, so no further JNI call runs while an exception is pending. The decoders
 * read_unit and read_utf8 advance the index only over bytes they accept and leave it unchanged on
 * a malformed sequence.
 */
#include "bindings_java/jni_support.h"

#include <cstring>
#include <string>

#include "bindings_common/ingest_result.h"
#include "util/log/log.h"
#include "util/text/secret.h"
#include "util/text/utf8.h"

namespace nv::jni {
namespace {

constexpr std::string_view kStringConversionMessage =
    "Unable to convert Java string into native string";

// One UTF-16 unit of modified UTF-8 at `i` (one to three bytes); none when malformed.
std::optional<std::uint32_t> read_unit(std::string_view b, std::size_t& i) {
  // at() does no bounds check. Callers keep i below b.size(), and each branch checks the length
  // before it reads extra bytes.
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
  const unsigned char c = at(i);
  // A raw zero byte is refused, since modified UTF-8 writes NUL as C0 80.
  if (c >= 0x01 && c < 0x80) {
    i += 1;
    return c;
  }
  // Two-byte form: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. C0 80 decodes to 0 and is kept as NUL.
  if ((c & 0xE0) == 0xC0 && i + 1 < b.size() && (at(i + 1) & 0xC0) == 0x80) {
    const std::uint32_t u = ((c & 0x1F) << 6) | (at(i + 1) & 0x3F);
    if (u != 0 && u < 0x80) return std::nullopt;  // overlong, other than the encoded NUL
    i += 2;
    return u;
  }
  // Three-byte form, which also carries each surrogate half on its own. Four-byte leads fall
  // through and are refused.
  if ((c & 0xF0) == 0xE0 && i + 2 < b.size() && (at(i + 1) & 0xC0) == 0x80 &&
      (at(i + 2) & 0xC0) == 0x80) {
    const std::uint32_t u = ((c & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F);
    if (u < 0x800) return std::nullopt;
    i += 3;
    return u;
  }
  // Continuation bytes as leads, four-byte leads and truncated sequences.
  return std::nullopt;
}

// One code point of UTF-8 at `i`; none when malformed.
std::optional<std::uint32_t> read_utf8(std::string_view b, std::size_t& i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
  const unsigned char c = at(i);
  int len = 0;
  std::uint32_t cp = 0;
  if (c < 0x80) {
    i += 1;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut short by the end of the text.
  if (i + len > b.size()) return std::nullopt;
  for (int k = 1; k < len; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (at(i + k) & 0x3F);
  }
  // The smallest code point for each length, indexed by len. This refuses overlong forms (E0 80 80
  // decodes to 0, below 0x800), values above U+10FFFF, and surrogates, which UTF-8 may not encode.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

// Every conversion refusal has the same message; the specific failure goes in the cause.
IngestError string_arg_error(std::string_view argument_name, SharedCause cause) {
  return IngestError{errors::InvalidArgument{std::string(argument_name),
                                             std::string(kStringConversionMessage),
                                             std::move(cause)}};
}

}  // namespace

std::optional<std::string> modified_utf8_to_utf8(std::string_view bytes) {
  // May be a credential: a text refused halfway is wiped, and the one accepted was written into
  // one buffer (UTF-8 is never longer than its modified form).
  SecretString out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto u = read_unit(bytes, i);
    if (!u) return std::nullopt;
    if (*u >= 0xDC00 && *u <= 0xDFFF) return std::nullopt;  // low surrogate without its high one
    if (*u >= 0xD800 && *u <= 0xDBFF) {
      // A high surrogate at the very end of the bytes is lone.
      if (i >= bytes.size()) return std::nullopt;
      auto low = read_unit(bytes, i);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
      // The pair is combined: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((*u - 0xD800) << 10) + (*low - 0xDC00));
      continue;
    }
    append_utf8(out, *u);
  }
  return std::optional<std::string>(std::move(out));
}

std::string utf8_to_modified_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto cp = read_utf8(text, i);
    if (!cp) {
      // Only one byte is skipped, so a malformed sequence of n bytes can give up to n replacement
      // characters. Each following continuation byte is also refused as a lead.
      ++i;
      append_utf8(out, 0xFFFD);
    } else if (*cp == 0) {
      // NUL is written as C0 80 so that NewStringUTF, which reads a C string, does not stop at it.
      out += "\xC0\x80";
    } else if (*cp >= 0x10000) {
      // Split into surrogates, each half appended as its own code unit: U+1F600 gives v = 0xF600,
      // high 0xD800 + 0x3D = 0xD83D and low 0xDC00 + 0x200 = 0xDE00.
      const std::uint32_t v = *cp - 0x10000;
      append_utf8(out, 0xD800 + (v >> 10));
      append_utf8(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_utf8(out, *cp);
    }
  }
  return out;
}

SharedCause jni_call_failed(std::string_view call) {
  return make_cause(std::string(call) + " failed");
}

SharedCause take_java_exception(JNIEnv* env) {
  if (!env->ExceptionCheck()) return nullptr;
  LocalRef thrown(env, env->ExceptionOccurred());
  env->ExceptionClear();
  // Only now, with nothing pending, may the exception be asked for its text.
  std::string text = "<exception without description>";
  // Each failure below is cleared and leaves the placeholder text, so the result is never null
  // once an exception was pending.
  LocalRef cls(env, env->GetObjectClass(thrown.get()));
  jmethodID to_string = env->GetMethodID(static_cast<jclass>(cls.get()), "toString",
                                         "()Ljava/lang/String;");
  if (to_string == nullptr) {
    env->ExceptionClear();
  } else {
    LocalRef described(env, env->CallObjectMethod(thrown.get(), to_string));
    if (env->ExceptionCheck()) {
      env->ExceptionClear();
    } else if (described) {
      const char* chars = env->GetStringUTFChars(static_cast<jstring>(described.get()), nullptr);
      if (chars == nullptr) {
        env->ExceptionClear();
      } else {
        // An undecodable toString text gets a placeholder, so the cause is kept either way.
        text = modified_utf8_to_utf8(chars).value_or("<undecodable exception text>");
        env->ReleaseStringUTFChars(static_cast<jstring>(described.get()), chars);
      }
    }
  }
  return make_cause("Java exception: " + text);
}

bool is_too_long(const IngestError& error) {
  // The other refusals of java_string_arg all pass a cause to string_arg_error, so an
  // InvalidArgument without a source is the length refusal.
  return error.kind() == ErrorKind::InvalidArgument && error.source() == nullptr;
}

Result<std::string> java_string_arg(JNIEnv* env, jobject value, std::string_view argument_name,
                                    std::size_t limit) {
  if (value == nullptr) {
    return std::unexpected(string_arg_error(argument_name, make_cause("null Java string")));
  }
  // A failed FindClass leaves an exception pending; it is reported against the argument.
  LocalRef string_class(env, env->FindClass("java/lang/String"));
  if (auto thrown = take_java_exception(env)) {
    return std::unexpected(string_arg_error(argument_name, std::move(thrown)));
  }
  if (!env->IsInstanceOf(value, static_cast<jclass>(string_class.get()))) {
    return std::unexpected(
        string_arg_error(argument_name, make_cause("object is not a java.lang.String")));
  }
  auto* str = static_cast<jstring>(value);
  // Each UTF-16 unit takes at least one byte of UTF-8.
  if (static_cast<std::size_t>(env->GetStringLength(str)) > limit) {
    return std::unexpected(argument_too_long(argument_name, limit));
  }
  jboolean is_copy = JNI_FALSE;
  const char* chars = env->GetStringUTFChars(str, &is_copy);
  if (chars == nullptr) {
    auto thrown = take_java_exception(env);
    return std::unexpected(string_arg_error(
        argument_name, thrown ? std::move(thrown) : jni_call_failed("GetStringUTFChars")));
  }
  // chars is read as a C string up to its terminating NUL; embedded NULs arrive as C0 80 and
  // decode to NUL.
  auto text = modified_utf8_to_utf8(chars);
  // A copy the JVM made for this call holds the text, which may be a credential (a property's
  // value): wiped before it is released. The JVM's own string is the host's.
  if (is_copy == JNI_TRUE) secure_wipe(const_cast<char*>(chars), std::strlen(chars));
  env->ReleaseStringUTFChars(str, chars);
  if (!text) {
    return std::unexpected(string_arg_error(
        argument_name, make_cause("the string is not well-formed UTF-16 (lone surrogate)")));
  }
  // The exact byte check. A text of limit UTF-16 units can still exceed limit bytes; for example,
  // limit copies of "é" take 2 × limit bytes.
  if (text->size() > limit) return std::unexpected(argument_too_long(argument_name, limit));
  return std::move(*text);
}

Result<jstring> make_java_string(JNIEnv* env, std::string_view text) {
  // Converted first so that NUL and supplementary characters survive NewStringUTF.
  const std::string bytes = utf8_to_modified_utf8(text);
  jstring out = env->NewStringUTF(bytes.c_str());
  if (out == nullptr) {
    auto thrown = take_java_exception(env);
    return std::unexpected(
        IngestError::fatal("Failed to create JNI string from serialized IngestResult",
                           thrown ? std::move(thrown) : jni_call_failed("NewStringUTF")));
  }
  return out;
}

jstring to_java_result(JNIEnv* env, std::string_view text) {
  // A native method must not return with an exception of its own making pending.
  if (auto stray = take_java_exception(env)) {
    NV_LOG_ERROR(kDataTypesLogTarget, "Cleared a pending Java exception: {}", stray->message());
  }
  auto made = make_java_string(env, text);
  if (!made) {
    NV_LOG_ERROR(kDataTypesLogTarget, "Failed to create JNI result string: {}",
                 made.error().fmt_display());
    // Returns null with nothing pending, because make_java_string has already taken any exception.
    return nullptr;
  }
  return *made;
}

jstring to_java_result(JNIEnv* env, const Result<void>& result) {
  return to_java_result(env, ingest_result_of(result));
}

jstring to_java_error(JNIEnv* env, const IngestError& error) {
  return to_java_result(env, ingest_result_err(error));
}

Result<std::optional<std::chrono::nanoseconds>> timeout_arg(jint timeout_in_seconds) {
  if (timeout_in_seconds < 0) {
    return std::unexpected(IngestError{errors::InvalidArgument{
        "timeout_in_seconds", "Invalid timeout_in_seconds: " + std::to_string(timeout_in_seconds),
        make_cause("out of range integral type conversion attempted")}});
  }
  // Zero maps to an empty optional, meaning no timeout rather than a zero-length one.
  if (timeout_in_seconds == 0) return std::optional<std::chrono::nanoseconds>{};
  // The largest jint, 2147483647 seconds, is about 2.1e18 nanoseconds and fits the 64-bit count.
  return std::optional<std::chrono::nanoseconds>{std::chrono::seconds(timeout_in_seconds)};
}

}  // namespace nv::jni
