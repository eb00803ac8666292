// Internals of the _python_ffi extension module shared by its source files: argument
// conversions, engine errors as Python exceptions, waiting on the worker runtime with the
// interpreter lock released, the class type objects and the object constructors.
// Every function here is called with the interpreter lock held unless its comment says otherwise.
// The type objects are made once at import and live for the process.
#pragma once

#include <Python.h>

#include <cxxabi.h>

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

#include "bindings_common/argument_limits.h"
#include "prod/channel/channel.h"
#include "prod/channel/channel_status.h"
#include "prod/ingest_client/ingest_client.h"
#include "prod/ingest_error.h"
#include "util/runtime/runtime.h"

namespace nv::py {

// ---- argument conversions: false with a Python exception set on failure ----
// A str (else TypeError "argument '<name>': ...") of at most `limit` bytes of UTF-8 (else the
// engine's InvalidArgument naming the argument, raised as RuntimeError; a str with more
// characters than that is refused before it is encoded).
bool str_arg(PyObject* o, const char* name, std::string& out, std::size_t limit = kMaxNameBytes);
// As str_arg(), raising the error `too_long` makes for a text above `limit` (made only then).
bool str_arg(PyObject* o, const char* name, std::string& out, std::size_t limit,
             const std::function<IngestError()>& too_long);
// A str, or None / absent (nullptr) for nullopt.
bool opt_str_arg(PyObject* o, const char* name, std::optional<std::string>& out,
                 std::size_t limit = kMaxNameBytes);
// A bool or a NumPy boolean; `fallback` when absent (nullptr).
bool bool_arg(PyObject* o, const char* name, bool fallback, bool& out);
// An int or an object with __index__ in the signed 64-bit range (OverflowError outside it).
bool i64_arg(PyObject* o, const char* name, std::int64_t& out);
bool u64_arg(PyObject* o, const char* name, std::uint64_t& out);
// timeout_seconds: absent, None or 0 wait without limit; a negative value is an OverflowError.
bool timeout_arg(PyObject* o, const char* name, std::optional<std::chrono::nanoseconds>& out);
// The arguments of a function that takes one, `name`, by position or keyword, parsed as
// PyArg_ParseTupleAndKeywords does with `format` ("O:<function>", or "|O:<function>" when it may
// be left out: `out` then stays nullptr).
bool one_arg(PyObject* args, PyObject* kwargs, const char* format, const char* name,
             PyObject*& out);

// A RuntimeError whose one argument is the error's compact JSON text; returns nullptr.
PyObject* raise_engine_error(const IngestError& error);
// None for a call without a value that succeeded, else raise_engine_error.
PyObject* none_or_raise(const Result<void>& done);
// A new str from UTF-8 bytes (invalid sequences replaced).
PyObject* new_str(const std::string& text);
// The text of the pending Python exception ("Type: message"), clearing it.
std::string take_python_error();

// ---- the interpreter's exit ----
// CPython ends a thread that takes the interpreter lock once finalization has begun, by unwinding
// it from inside the lock call (pthread_exit). Through a destructor or a coroutine frame of the
// library that unwind ends the process with SIGABRT. So every path by which a library thread
// takes the lock passes a gate (interpreter_gate.cpp). The module's atexit hook, which runs before
// finalization begins, closes it and lets go of the lock until no library thread holds or waits
// for it (for a bounded time). From then on, and whenever the interpreter reports that it is
// finalizing, the gate is closed to every thread but the one that closed it (else the main
// thread): a callback fails without touching Python, and a host thread that would take the lock
// back, or that enters a method, parks for good instead (the process is ending; CPython 3.14
// parks its own daemon threads the same way).

// Called from the atexit hook, holding the lock.
void close_interpreter_gate();
// Called from the atexit hook, holding the lock, after close_interpreter_gate(): on CPython 3.10,
// keeps the main interpreter's state allocated past finalization (see interpreter_gate.cpp).
void keep_interpreter_state_past_exit() noexcept;
// Whether the interpreter reports that it is finalizing (Py_IsFinalizing, else
// _Py_IsFinalizing; false where neither exists). Any thread, without the lock.
bool interpreter_finalizing() noexcept;

// Queues `call` to run on the main thread, holding the lock, at its next turn in the interpreter.
// Any thread, without the lock. False once the interpreter exits (threading's shutdown has
// returned on an interpreter that then refuses such calls, the gate is closed, or it is
// finalizing) and when its queue of such calls is full. Never calls into the interpreter after
// that: CPython 3.8 reports a refused call on the state of whichever thread holds the lock.
bool queue_main_thread_call(int (*call)(void*)) noexcept;
// At import, holding the lock: creates the interpreter lock where the interpreter makes it only
// when a thread first asks for it (CPython 3.6). Without it, a library thread calling back while
// the host's thread runs Python would run beside it and break the interpreter ("take_gil: NULL
// tstate"). False with the error set on failure.
bool create_interpreter_lock();
// At import, holding the lock: on an interpreter that refuses calls to the main thread from the
// end of threading's shutdown on (before the exit hooks run; 3.8), wraps threading._shutdown so
// that no call is queued from then on. False with the error set on failure.
bool watch_threading_shutdown();

// ---- rows lent by the host ----
// An append's bytes object, read by the channel without a copy: a bytes object never changes.
// Small rows (copied as they are queued) and subclasses (whose release could run host code on a
// worker) are lent without an owner, so the channel copies them. The holding thread passes the
// bytes' own data and size.
LentBytes lend_bytes(PyObject* bytes, char* data, Py_ssize_t size);
// Drops the references to lent bytes that the library has let go of since. Holding the lock; at
// each append, after each wait, and on the main thread at its next turn after a release.
void release_lent_bytes();

// Counts the calling thread, which holds the lock, as inside the library for its scope. Every
// method and function body runs in one (guarded<>). When the gate is closed to the thread, the
// constructor lets go of the lock and parks the thread.
class InterpreterScope {
 public:
  InterpreterScope();
  ~InterpreterScope();
  InterpreterScope(const InterpreterScope&) = delete;
  InterpreterScope& operator=(const InterpreterScope&) = delete;
};

// Takes the lock for a thread that does not hold it (a runtime worker calling back, a host thread
// inside the library) when the gate lets it in; held() tells whether it did. Host code runs
// through call(): a thread still in it when finalization begins (a callback busy past the exit
// hook's wait) is ended by the interpreter as it takes the lock back, by an unwind that no longer
// holds the thread's state, and this lock then lets it go without touching the interpreter.
class InterpreterLock {
 public:
  InterpreterLock();
  ~InterpreterLock();
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;
  bool held() const { return held_; }

  template <typename Body>
  auto call(Body&& body) -> decltype(body()) {
    try {
      return std::forward<Body>(body)();
    } catch (abi::__forced_unwind&) {
      ended_ = true;
      throw;
    }
  }

 private:
  PyGILState_STATE state_{};
  bool held_ = false;
  bool ended_ = false;  // the interpreter ended the thread inside call()
};

namespace detail {
// The calling thread lets go of the lock: returns its scope depth, which it stops counting.
int gate_leave() noexcept;
// Before the lock is taken back: parks the thread for good when the gate is closed to it, else
// counts it again (also a thread that was in no scope, while it takes the lock).
void gate_retake(int depth);
// After the lock is taken back.
void gate_retaken(int depth) noexcept;
}  // namespace detail

// The worker runtime for a waiting method. Called without the interpreter lock.
Result<RuntimeHandle> py_runtime_handle();

// Releases the interpreter lock for its scope. Taking it back passes the gate, outside any
// noexcept frame, so that a thread ended by the interpreter unwinds instead of aborting.
class Unlocked {
 public:
  Unlocked() : depth_(detail::gate_leave()), saved_(PyEval_SaveThread()) {}
  ~Unlocked() noexcept(false) {
    if (saved_ != nullptr) relock();
  }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;
  void relock() {
    PyThreadState* saved = std::exchange(saved_, nullptr);
    detail::gate_retake(depth_);
    PyEval_RestoreThread(saved);
    detail::gate_retaken(depth_);
  }
  void unlock() {
    depth_ = detail::gate_leave();
    saved_ = PyEval_SaveThread();
  }

 private:
  int depth_;
  PyThreadState* saved_;
};

// Turns a C++ exception escaping a method body into a Python RuntimeError (the lock is held
// again by then: every release is an Unlocked scope). A forced unwind (a thread being ended)
// passes through.
PyObject* internal_failure(std::exception_ptr e);
template <typename Body>
PyObject* run_guarded(Body&& body) {
  InterpreterScope scope;
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return internal_failure(std::current_exception());
  }
}
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyObject* guarded(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_guarded([&] { return F(self, args, kwargs); });
}
template <PyObject* (*F)(PyObject*, PyObject*)>
PyObject* guarded_noargs(PyObject* self, PyObject* unused) {
  return run_guarded([&] { return F(self, unused); });
}
template <PyObject* (*F)(PyTypeObject*, PyObject*, PyObject*)>
PyObject* guarded_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_guarded([&] { return F(type, args, kwargs); });
}

// Runs `op` on the worker runtime and blocks the calling thread until it ends, with the
// interpreter lock released; every tenth of a second the lock is taken briefly to run pending
// signal handlers, and a handler that raises (KeyboardInterrupt) aborts the operation.
// Returns nullopt with the Python exception set (no runtime: RuntimeError with the lookup's
// display text; or the handler's exception); the lock is held again on return.
template <typename T>
std::optional<Result<T>> run_waiting(std::function<asio::awaitable<Result<T>>()> op);
// The interrupt of a host wait whose lock `unlocked` released: every tenth of a second it takes
// the lock briefly to run pending signal handlers and release lent bytes; a handler that raised
// (KeyboardInterrupt) sets `interrupted` and ends the wait, its exception left pending.
inline HostInterrupt signal_interrupt(Unlocked& unlocked, bool& interrupted);
// none_or_raise of a waiting call's outcome; nullptr when run_waiting set an exception.
PyObject* none_or_raise(const std::optional<Result<void>>& done);

// is_closed() of a client or a channel from what its inner-state getter gave: True when the state
// is gone. The reference the getter took is let go with the lock released, as the last holder of
// the state ends it.
template <typename Inner>
PyObject* closed_flag(Inner inner);
// initiate_flush() and wait_for_flush(timeout_seconds=None) of a client or a channel, alike in
// both classes. `format` is wait_for_flush's argument format ("|O:<class>.wait_for_flush").
template <typename Target>
PyObject* initiate_flush_of(Target& target);
template <typename Target>
PyObject* wait_for_flush_of(std::shared_ptr<Target> target, PyObject* args, PyObject* kwargs,
                            const char* format);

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

// A new instance of one of the classes above, its fields not yet constructed (nullptr with the
// error set on failure). `class_name` names it in the error when the class was never made.
PyObject* alloc_instance(PyObject* type, const char* class_name);
// New instances (nullptr with the error set on failure).
PyObject* new_channel_status(ChannelStatus status);
PyObject* new_binary_input_format(int member);
PyObject* new_channel(std::shared_ptr<Channel> channel);

// The channel's callback object around a Python object (a new strong reference is taken).
SharedFuturesCallback make_py_callback(PyObject* callback);
// An object with callable mark_complete and invalidate_all_pending_futures attributes (else
// TypeError "argument '<name>': ..."): one without them would fail the channel's first
// completion, and with it the client.
bool callback_arg(PyObject* o, const char* name);

// tp_new of the classes that Python code cannot construct.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);
// Frees an instance of a heap type and drops the instance's reference to its type.
void free_instance(PyObject* self);

// ---- implementation ----

inline HostInterrupt signal_interrupt(Unlocked& unlocked, bool& interrupted) {
  HostInterrupt interrupt;
  interrupt.every = std::chrono::milliseconds(100);
  interrupt.should_stop = [&unlocked, &interrupted] {
    // The handler's exception stays in this thread's state until the method returns.
    unlocked.relock();
    interrupted = PyErr_CheckSignals() < 0;
    release_lent_bytes();
    unlocked.unlock();
    return interrupted;
  };
  return interrupt;
}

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
  Result<T> result = block_on(*rt, std::move(op), signal_interrupt(unlocked, interrupted));
  unlocked.relock();
  release_lent_bytes();
  if (interrupted) return std::nullopt;
  return result;
}

inline bool one_arg(PyObject* args, PyObject* kwargs, const char* format, const char* name,
                    PyObject*& out) {
  const char* kw[] = {name, nullptr};
  return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kw), &out) != 0;
}

inline PyObject* none_or_raise(const Result<void>& done) {
  if (!done) return raise_engine_error(done.error());
  Py_RETURN_NONE;
}

inline PyObject* none_or_raise(const std::optional<Result<void>>& done) {
  if (!done) return nullptr;
  return none_or_raise(*done);
}

template <typename Inner>
PyObject* closed_flag(Inner inner) {
  const bool closed = !inner.has_value();
  if (inner) {
    Unlocked unlocked;
    inner->reset();
  }
  return PyBool_FromLong(closed ? 1 : 0);
}

template <typename Target>
PyObject* initiate_flush_of(Target& target) {
  Result<void> done;
  {
    Unlocked unlocked;
    done = target.initiate_flush();
  }
  return none_or_raise(done);
}

template <typename Target>
PyObject* wait_for_flush_of(std::shared_ptr<Target> target, PyObject* args, PyObject* kwargs,
                            const char* format) {
  PyObject* o_timeout = nullptr;
  if (!one_arg(args, kwargs, format, "timeout_seconds", o_timeout)) return nullptr;
  std::optional<std::chrono::nanoseconds> timeout;
  if (!timeout_arg(o_timeout, "timeout_seconds", timeout)) return nullptr;
  return none_or_raise(
      run_waiting<void>([target, timeout] { return target->wait_for_flush(timeout); }));
}

inline PyObject* alloc_instance(PyObject* type_object, const char* class_name) {
  auto* type = reinterpret_cast<PyTypeObject*>(type_object);
  if (type == nullptr) {
    PyErr_Format(PyExc_RuntimeError, "failed to create type object for %s", class_name);
    return nullptr;
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  return alloc(type, 0);
}

}  // namespace nv::py
