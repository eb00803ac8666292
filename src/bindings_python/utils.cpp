/*
 * Turns Python arguments into C++ values and engine errors into Python exceptions for the
 * extension's methods. Every converter returns false with a Python exception set, so a caller only
 * returns nullptr. Type mismatches are reported by type_error. A conversion that CPython itself
 * refused goes through prefix_pending_error, which re-raises it with the argument's name. Text
 * limits are checked on the character count before encoding and on the UTF-8 byte count after it.
 */
#include <limits>

#include "bindings_python/py_module.h"
#include "util/log/log.h"
#include "util/text/secret.h"

namespace nv::py {
namespace {
constexpr std::string_view kLogTarget = "core::bindings_python::utils";

// Re-raises the pending exception of a failed conversion with "argument '<name>': " before its
// message, keeping its class when that class is made from one message (an encoding error, whose
// class takes five arguments, becomes a ValueError); the original is its __cause__.
void prefix_pending_error(const char* name) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Normalizing turns a lazily set error into an exception instance, so that str() of it gives the
  // real message.
  PyErr_NormalizeException(&type, &value, &tb);
  std::string message;
  if (value != nullptr) {
    if (PyObject* s = PyObject_Str(value)) {
      if (PyObject* b = PyUnicode_AsUTF8String(s)) {
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(b, &data, &size) == 0) message.assign(data, size);
        Py_DECREF(b);
      }
      Py_DECREF(s);
    }
    // A failed str() or encoding leaves its own error, which is dropped here: the message is then
    // empty, and the calls below start with no pending exception.
    PyErr_Clear();
  }
  PyObject* text = new_str(fmt::format("argument '{}': {}", name, message));
  PyObject* raised = nullptr;
  if (text != nullptr) {
    PyObject* cls = type != nullptr ? type : PyExc_TypeError;
    raised = PyObject_CallFunctionObjArgs(cls, text, nullptr);
    // Some classes cannot be built from one message. PyErr_GivenExceptionMatches checks
    // subclassing, so any ValueError subclass falls back to ValueError and every other class to
    // TypeError.
    if (raised == nullptr) {
      PyErr_Clear();
      cls = PyErr_GivenExceptionMatches(cls, PyExc_ValueError) ? PyExc_ValueError
                                                               : PyExc_TypeError;
      raised = PyObject_CallFunctionObjArgs(cls, text, nullptr);
    }
    Py_DECREF(text);
  }
  if (raised != nullptr) {
    if (value != nullptr) {
      // PyException_SetCause takes this new reference. The fetched reference stays ours and is
      // dropped at the end.
      Py_INCREF(value);
      PyException_SetCause(raised, value);  // steals
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised)), raised);
    Py_DECREF(raised);
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
}

// Falls back to "object" when __name__ is missing or is not a str. Its lookup error is cleared, so
// a caller can set its own.
std::string type_name_of_type(PyObject* type) {
  std::string name = "object";
  if (PyObject* n = PyObject_GetAttrString(type, "__name__")) {
    if (PyObject* b = PyUnicode_Check(n) ? PyUnicode_AsUTF8String(n) : nullptr) {
      name = PyBytes_AsString(b);
      Py_DECREF(b);
    }
    Py_DECREF(n);
  }
  PyErr_Clear();
  return name;
}

std::string type_name(PyObject* o) {
  return type_name_of_type(reinterpret_cast<PyObject*>(Py_TYPE(o)));
}

bool type_error(const char* name, const char* expected, PyObject* got) {
  std::string text = fmt::format("argument '{}': '{}' object is not an instance of '{}'", name,
                                 type_name(got), expected);
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return false;
}

// Recognizes NumPy booleans by their type's module and name, so NumPy never has to be imported.
bool is_numpy_bool(PyObject* o) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  PyObject* module = PyObject_GetAttrString(type, "__module__");
  bool result = false;
  if (module != nullptr && PyUnicode_Check(module) &&
      PyUnicode_CompareWithASCIIString(module, "numpy") == 0) {
    std::string name = type_name(o);
    result = name == "bool_" || name == "bool";
  }
  Py_XDECREF(module);
  PyErr_Clear();
  return result;
}

}  // namespace

bool str_arg(PyObject* o, const char* name, std::string& out, std::size_t limit) {
  return str_arg(o, name, out, limit, [name, limit] { return argument_too_long(name, limit); });
}

bool str_arg(PyObject* o, const char* name, std::string& out, std::size_t limit,
             const std::function<IngestError()>& too_long) {
  // A str subclass passes this check.
  if (!PyUnicode_Check(o)) return type_error(name, "str", o);
  // Each character takes at least one byte of UTF-8.
  if (static_cast<std::size_t>(PyUnicode_GetLength(o)) > limit) {
    raise_engine_error(too_long());
    return false;
  }
  // The byte check below catches what the character check cannot. With limit 4, "héé" has 3
  // characters but 5 bytes of UTF-8, so it is refused at the second check.
  PyObject* b = PyUnicode_AsUTF8String(o);
  if (b == nullptr) {
    // For example, a lone surrogate cannot be encoded; its error is re-raised with the argument's
    // name.
    prefix_pending_error(name);
    return false;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  bool ok = PyBytes_AsStringAndSize(b, &data, &size) == 0;
  if (ok && static_cast<std::size_t>(size) > limit) {
    raise_engine_error(too_long());
    ok = false;
  }
  if (ok) out.assign(data, static_cast<std::size_t>(size));
  // The bytes are this call's own copy of the text, which may be a credential (a property's
  // value): wiped before the interpreter takes the memory back. Not the interpreter's shared
  // empty and one-byte objects, which are never ours alone.
  if (data != nullptr && size > 1 && Py_REFCNT(b) == 1) {
    secure_wipe(data, static_cast<std::size_t>(size));
  }
  Py_DECREF(b);
  return ok;
}

bool opt_str_arg(PyObject* o, const char* name, std::optional<std::string>& out,
                 std::size_t limit) {
  // An empty str is not None: it goes through str_arg and gives an empty string.
  if (o == nullptr || o == Py_None) {
    out.reset();
    return true;
  }
  std::string text;
  if (!str_arg(o, name, text, limit)) return false;
  out = std::move(text);
  return true;
}

bool bool_arg(PyObject* o, const char* name, bool fallback, bool& out) {
  if (o == nullptr) {
    out = fallback;
    return true;
  }
  if (PyBool_Check(o)) {
    out = o == Py_True;
    return true;
  }
  if (is_numpy_bool(o)) {
    // PyObject_IsTrue may fail for such an object; its error is then prefixed with the argument's
    // name.
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) {
      prefix_pending_error(name);
      return false;
    }
    out = truth == 1;
    return true;
  }
  return type_error(name, "bool", o);
}

bool i64_arg(PyObject* o, const char* name, std::int64_t& out) {
  // An int or any object with __index__ is accepted. A float raises TypeError here, which is then
  // prefixed.
  PyObject* index = PyNumber_Index(o);
  if (index == nullptr) {
    prefix_pending_error(name);
    return false;
  }
  const long long value = PyLong_AsLongLong(index);
  Py_DECREF(index);
  // -1 is also a valid value, so only a pending error marks a failure, such as OverflowError
  // outside the signed 64-bit range.
  if (value == -1 && PyErr_Occurred() != nullptr) {
    prefix_pending_error(name);
    return false;
  }
  out = value;
  return true;
}

bool u64_arg(PyObject* o, const char* name, std::uint64_t& out) {
  PyObject* index = PyNumber_Index(o);
  if (index == nullptr) {
    prefix_pending_error(name);
    return false;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // A negative int makes PyLong_AsUnsignedLongLong raise OverflowError. That is how timeout_arg
  // refuses negative timeouts.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    prefix_pending_error(name);
    return false;
  }
  out = value;
  return true;
}

bool timeout_arg(PyObject* o, const char* name, std::optional<std::chrono::nanoseconds>& out) {
  out.reset();
  if (o == nullptr || o == Py_None) return true;
  std::uint64_t seconds = 0;
  if (!u64_arg(o, name, seconds)) return false;
  // Zero leaves out as nullopt, the same as no limit.
  if (seconds == 0) return true;
  // A limit past what the engine's durations hold waits as long as they can.
  constexpr std::uint64_t kMaxSeconds =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
  // kMaxSeconds is 9223372036, the whole seconds that fit in nanoseconds::max(). A value at or
  // above it saturates instead of overflowing the conversion.
  out = seconds >= kMaxSeconds ? std::chrono::nanoseconds::max()
                               : std::chrono::nanoseconds(std::chrono::seconds(seconds));
  return true;
}

PyObject* new_str(const std::string& text) {
  // "replace" turns bad bytes into U+FFFD, so text from the engine never fails to decode for that
  // reason.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* raise_engine_error(const IngestError& error) {
  std::string text;
  text.reserve(128);
  error.append_serialized(text);
  // When serialization appends nothing, the error's formatted text is used instead.
  if (text.empty()) text = fmt::format("{}", error);
  PyObject* message = new_str(text);
  // A failed decode leaves its own exception set, and that one is raised instead.
  if (message == nullptr) return nullptr;
  PyErr_SetObject(PyExc_RuntimeError, message);
  Py_DECREF(message);
  return nullptr;
}

std::string take_python_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  std::string text = "unknown Python error";
  if (type != nullptr) {
    text = "Exception";
    if (PyObject* n = PyObject_GetAttrString(type, "__name__")) {
      if (PyObject* b = PyUnicode_Check(n) ? PyUnicode_AsUTF8String(n) : nullptr) {
        text = PyBytes_AsString(b);
        Py_DECREF(b);
      }
      Py_DECREF(n);
    }
    if (value != nullptr) {
      if (PyObject* s = PyObject_Str(value)) {
        if (PyObject* b = PyUnicode_AsUTF8String(s)) {
          text += ": ";
          text += PyBytes_AsString(b);
          Py_DECREF(b);
        }
        Py_DECREF(s);
      }
    }
  }
  // Clears any error left by a failed __name__ lookup, str() or encoding. Each of these only
  // shortens the text.
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return text;
}

Result<RuntimeHandle> py_runtime_handle() {
  NV_LOG_DEBUG(kLogTarget, "Requesting the worker runtime handle");
  // Called without the interpreter lock, so nothing here touches Python.
  auto rt = runtime();
  if (rt) NV_LOG_DEBUG(kLogTarget, "Successfully obtained runtime handle");
  return rt;
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  std::string name = type_name_of_type(reinterpret_cast<PyObject*>(type));
  std::string text = "No constructor defined for " + name;
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return nullptr;
}

PyObject* internal_failure(std::exception_ptr e) {
  std::string text = "internal failure";
  try {
    // Rethrowing is how the stored exception's class is found. A forced unwind must keep going so
    // that an ending thread is not turned into a Python error.
    std::rethrow_exception(e);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& ex) {
    text = fmt::format("internal failure: {}", ex.what());
  } catch (...) {
  }
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  return nullptr;
}

void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The free slot is read from the type while the instance still holds its reference to the type.
  // The type is let go only after the memory is freed.
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

}  // namespace nv::py
