// Internals of the _python_ffi extension module shared by its source files: argument
// conversions, engine errors as Python exceptions, waiting on the worker runtime with the
// interpreter lock released, the class type objects and the object constructors.
// Every function here is called with the interpreter lock held unless its comment says otherwise.
// The type objects are made once at import and live for the process.
#pragma once

#include <Python.h>

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "prod/channel/channel.h"
#include "prod/channel/channel_status.h"
#include "prod/ingest_client/ingest_client.h"
#include "prod/ingest_error.h"
#include "util/runtime/runtime.h"

namespace nv::py {

// ---- argument conversions: false with a Python exception set on failure ----
// A str (else TypeError "argument '<name>': ...").
bool str_arg(PyObject* o, const char* name, std::string& out);
// A str, or None / absent (nullptr) for nullopt.
bool opt_str_arg(PyObject* o, const char* name, std::optional<std::string>& out);
// A bool or a NumPy boolean; `fallback` when absent (nullptr).
bool bool_arg(PyObject* o, const char* name, bool fallback, bool& out);
// An int or an object with __index__ in the signed 64-bit range (OverflowError outside it).
bool i64_arg(PyObject* o, const char* name, std::int64_t& out);
bool u64_arg(PyObject* o, const char* name, std::uint64_t& out);
// timeout_seconds: absent, None or 0 wait without limit; a negative value is an OverflowError.
bool timeout_arg(PyObject* o, const char* name, std::optional<std::chrono::nanoseconds>& out);

// A RuntimeError whose one argument is the error's compact JSON text; returns nullptr.
PyObject* raise_engine_error(const IngestError& error);
// A new str from UTF-8 bytes (invalid sequences replaced).
PyObject* new_str(const std::string& text);
// The text of the pending Python exception ("Type: message"), clearing it.
std::string take_python_error();

// Set once the interpreter begins to exit (atexit): callbacks from runtime threads then stop
// taking the interpreter lock.
extern std::atomic<bool> g_interpreter_exiting;

// The worker runtime for a waiting method. Called without the interpreter lock.
Result<RuntimeHandle> py_runtime_handle();

// Releases the interpreter lock for its scope (also when an exception leaves it).
class Unlocked {
 public:
  Unlocked() : saved_(PyEval_SaveThread()) {}
  ~Unlocked() {
    if (saved_ != nullptr) PyEval_RestoreThread(saved_);
  }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;
  void relock() {
    PyEval_RestoreThread(saved_);
    saved_ = nullptr;
  }
  void unlock() { saved_ = PyEval_SaveThread(); }

 private:
  PyThreadState* saved_;
};

// Turns a C++ exception escaping a method body into a Python RuntimeError (the lock is held
// again by then: every release is an Unlocked scope).
PyObject* internal_failure(std::exception_ptr e);
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyObject* guarded(PyObject* self, PyObject* args, PyObject* kwargs) {
  try {
    return F(self, args, kwargs);
  } catch (...) {
    return internal_failure(std::current_exception());
  }
}
template <PyObject* (*F)(PyObject*, PyObject*)>
PyObject* guarded_noargs(PyObject* self, PyObject* unused) {
  try {
    return F(self, unused);
  } catch (...) {
    return internal_failure(std::current_exception());
  }
}
template <PyObject* (*F)(PyTypeObject*, PyObject*, PyObject*)>
PyObject* guarded_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    return F(type, args, kwargs);
  } catch (...) {
    return internal_failure(std::current_exception());
  }
}

// Runs `op` on the worker runtime and blocks the calling thread until it ends, with the
// interpreter lock released; every tenth of a second the lock is taken briefly to run pending
// signal handlers, and a handler that raises (KeyboardInterrupt) aborts the operation.
// Returns nullopt with the Python exception set (no runtime: RuntimeError with the lookup's
// display text; or the handler's exception); the lock is held again on return.
template <typename T>
std::optional<Result<T>> run_waiting(std::function<asio::awaitable<Result<T>>()> op);

// ---- classes ----
struct Types {
  PyObject* client = nullptr;
  PyObject* binary_input_format = nullptr;
  PyObject* channel = nullptr;
  PyObject* channel_status = nullptr;
};
extern Types g_types;

// Type creation (at import), each returning a new reference or nullptr with the error set.
PyObject* make_client_type();
PyObject* make_binary_input_format_type();
PyObject* make_channel_type();
PyObject* make_channel_status_type();
// Adds BASE64, HEX and UTF8 to the format class once it exists.
bool add_binary_input_format_members(PyObject* type);

// New instances (nullptr with the error set on failure).
PyObject* new_channel_status(ChannelStatus status);
PyObject* new_binary_input_format(int member);
PyObject* new_channel(std::shared_ptr<Channel> channel);

// The channel's callback object around a Python object (a new strong reference is taken).
SharedFuturesCallback make_py_callback(PyObject* callback);

// tp_new of the classes that Python code cannot construct.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);
// Frees an instance of a heap type and drops the instance's reference to its type.
void free_instance(PyObject* self);

// ---- implementation ----

template <typename T>
std::optional<Result<T>> run_waiting(std::function<asio::awaitable<Result<T>>()> op) {
  Unlocked unlocked;
  auto rt = py_runtime_handle();
  if (!rt) {
    std::string text = fmt::format("{}", rt.error());
    unlocked.relock();
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return std::nullopt;
  }
  bool interrupted = false;
  HostInterrupt interrupt;
  interrupt.every = std::chrono::milliseconds(100);
  interrupt.should_stop = [&] {
    // The handler's exception stays in this thread's state until the method returns.
    unlocked.relock();
    interrupted = PyErr_CheckSignals() < 0;
    unlocked.unlock();
    return interrupted;
  };
  Result<T> result = block_on(*rt, std::move(op), interrupt);
  unlocked.relock();
  if (interrupted) return std::nullopt;
  return result;
}

}  // namespace nv::py
