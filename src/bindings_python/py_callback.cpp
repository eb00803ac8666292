// The Python side of a channel's callback object: completions and invalidations become calls of
// mark_complete and invalidate_all_pending_futures on the host's object, made with the
// interpreter lock held, on the client's callback thread (one for every channel of a Python
// client) or, for an invalidation the host asked for itself, on the host thread inside the
// method (never on a runtime thread).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bindings_python/py_module.h"

namespace nv::py {
namespace {

IngestError interpreter_gone(std::string_view what) {
  return IngestError::fatal(fmt::format("{}: the Python interpreter is shutting down", what));
}

// Appends the four error fields (code, message, HTTP status code, HTTP status name) to `args`
// from index `at`; false with a Python exception set when an object cannot be made.
bool put_error_fields(PyObject* args, Py_ssize_t at, const IngestError& e) {
  PyObject* fields[4] = {
      new_str(std::string(error_code_of(e.kind()))),
      new_str(fmt::format("{}", e)),
      PyLong_FromLong(http_status_of(e.kind())),
      new_str(http_status_name_of(e.kind()).empty() ? std::string("Unknown")
                                                    : std::string(http_status_name_of(e.kind()))),
  };
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    if (fields[i] == nullptr) ok = false;
  }
  if (!ok) {
    for (auto* f : fields) Py_XDECREF(f);
    return false;
  }
  for (int i = 0; i < 4; ++i) PyTuple_SetItem(args, at + i, fields[i]);  // steals
  return true;
}

// Calls `method` of `target` with `args` (a tuple, consumed); the result is discarded. On
// failure returns the Python exception's text and leaves no exception set.
std::optional<std::string> call_method(PyObject* target, const char* method, PyObject* args) {
  std::optional<std::string> failure;
  PyObject* fn = PyObject_GetAttrString(target, method);
  if (fn == nullptr) {
    failure = take_python_error();
  } else {
    PyObject* out = PyObject_Call(fn, args, nullptr);
    if (out == nullptr) {
      failure = take_python_error();
    } else {
      Py_DECREF(out);
    }
    Py_DECREF(fn);
  }
  Py_DECREF(args);
  // Nothing the callback raised may stay pending for whatever this thread runs next.
  if (PyErr_Occurred() != nullptr) PyErr_Clear();
  return failure;
}

class PyFuturesCallback final : public FuturesCallback {
 public:
  explicit PyFuturesCallback(PyObject* target) : target_(target) { Py_INCREF(target_); }

  ~PyFuturesCallback() override {
    // Releasing the reference needs the lock; once the interpreter exits the object is left to it.
    InterpreterLock lock;
    if (lock.held()) Py_DECREF(target_);
  }

  Result<void> mark_complete(std::span<const std::int64_t> ranges,
                             const Result<void>& result) override {
    InterpreterLock lock;
    if (!lock.held()) return mark_failed(ranges, "the interpreter is exiting");
    return lock.call([&] { return mark_complete_locked(ranges, result); });
  }

  // The calls of a round, under one hold of the interpreter lock; every one is made, also after
  // one raised, and the first failure is returned.
  Result<void> mark_complete_all(std::span<const Completion> completions) override {
    if (completions.empty()) return {};
    InterpreterLock lock;
    if (!lock.held()) return mark_failed(completions.front().ranges, "the interpreter is exiting");
    return lock.call([&] {
      return mark_each(completions, [&](const Completion& c) {
        return mark_complete_locked(c.ranges, c.result);
      });
    });
  }

  Result<void> invalidate_all_pending_futures(const IngestError& error) override {
    constexpr std::string_view kFailed =
        "Failed to invoke Python invalidate_all_pending_futures callback";
    InterpreterLock lock;
    if (!lock.held()) return std::unexpected(interpreter_gone(kFailed));
    std::optional<std::string> failure = lock.call([&]() -> std::optional<std::string> {
      PyObject* args = PyTuple_New(5);
      bool built = args != nullptr;
      if (built) {
        PyTuple_SetItem(args, 0, PyBool_FromLong(0));
        built = put_error_fields(args, 1, error);
      }
      if (!built) {
        std::string failed = take_python_error();
        Py_XDECREF(args);
        return failed;
      }
      return call_method(target_, "invalidate_all_pending_futures", args);
    });
    if (failure)
      return std::unexpected(IngestError::fatal(std::string(kFailed), make_cause(*failure)));
    return {};
  }

 private:
  static Result<void> mark_failed(std::span<const std::int64_t> ranges,
                                  std::optional<std::string> why) {
    std::string message =
        fmt::format("Failed to invoke Python mark_complete callback for futures in ranges [{}].",
                    fmt::join(ranges, ", "));
    return std::unexpected(
        IngestError::fatal(std::move(message), why ? make_cause(*why) : nullptr));
  }

  // Calls the host's mark_complete; the interpreter lock is held.
  Result<void> mark_complete_locked(std::span<const std::int64_t> ranges,
                                    const Result<void>& result) {
    std::optional<std::string> failure;
    PyObject* args = PyTuple_New(6);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(ranges.size()));
    bool built = args != nullptr && list != nullptr;
    for (std::size_t i = 0; built && i < ranges.size(); ++i) {
      PyObject* v = PyLong_FromLongLong(ranges[i]);
      if (v == nullptr)
        built = false;
      else
        PyList_SetItem(list, static_cast<Py_ssize_t>(i), v);
    }
    if (built) {
      PyTuple_SetItem(args, 0, list);
      list = nullptr;
      if (result) {
        PyTuple_SetItem(args, 1, PyBool_FromLong(1));
        for (int i = 2; i < 6; ++i) {
          Py_INCREF(Py_None);
          PyTuple_SetItem(args, i, Py_None);
        }
      } else {
        PyTuple_SetItem(args, 1, PyBool_FromLong(0));
        built = put_error_fields(args, 2, result.error());
      }
    }
    if (!built) {
      failure = take_python_error();
      Py_XDECREF(list);
      Py_XDECREF(args);
    } else {
      failure = call_method(target_, "mark_complete", args);
    }
    if (failure) return mark_failed(ranges, std::move(failure));
    return {};
  }

  PyObject* target_;
};

}  // namespace

SharedFuturesCallback make_py_callback(PyObject* callback) {
  return std::make_shared<PyFuturesCallback>(callback);
}

bool callback_arg(PyObject* o, const char* name) {
  for (const char* method : {"mark_complete", "invalidate_all_pending_futures"}) {
    PyObject* fn = PyObject_GetAttrString(o, method);
    const bool callable = fn != nullptr && PyCallable_Check(fn) != 0;
    Py_XDECREF(fn);
    if (!callable) {
      // A failing attribute lookup (AttributeError, or what a property raised) is replaced.
      PyErr_Clear();
      PyObject* type_name =
          PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__");
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError,
                   "argument '%s': a '%S' object has no callable '%s' method; the callback must "
                   "have mark_complete and invalidate_all_pending_futures",
                   name, type_name != nullptr ? type_name : Py_None, method);
      Py_XDECREF(type_name);
      return false;
    }
  }
  return true;
}

}  // namespace nv::py
