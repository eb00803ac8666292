// PyChannel: one channel of a client, through which rows are appended, flushed, waited for,
// and the channel closed, invalidated and asked for its status.
#include <new>

#include "bindings_python/py_module.h"

namespace nv::py {
namespace {

// An append is queued with the interpreter lock held unless it copies this many bytes or more:
// queueing never waits, and costs less than letting the lock go and taking it back. A host
// appending in a loop that let the lock go on every call would starve the thread that completes
// its requests: a thread waiting for the lock asks its holder to let go only after the switch
// interval (5 ms) passes with no hand-over, every release and retake counts as one, and the
// waiter, woken too late, rarely gets the lock in between (completions fell 50 to 800 ms behind).
constexpr Py_ssize_t kUnlockedCopyFrom = 64 * 1024;

struct ChannelObject {
  PyObject_HEAD std::shared_ptr<Channel> channel;
};

std::shared_ptr<Channel> shared_channel(PyObject* self) {
  return reinterpret_cast<ChannelObject*>(self)->channel;
}
Channel& channel_of(PyObject* self) {
  return *reinterpret_cast<ChannelObject*>(self)->channel;
}

void channel_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<ChannelObject*>(self);
  std::shared_ptr<Channel> channel = std::move(obj->channel);
  obj->channel.~shared_ptr();
  if (channel) {
    {
      Unlocked unlocked;
      channel.reset();
    }
  }
  free_instance(self);
}

PyObject* channel_append_rows(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {
      "rows", "num_rows", "with_wait", "start_offset_token", "end_offset_token", nullptr};
  PyObject *o_rows = nullptr, *o_num = nullptr, *o_wait = nullptr, *o_start = nullptr,
           *o_end = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OO:PyChannel.append_rows",
                                   const_cast<char**>(kw), &o_rows, &o_num, &o_wait, &o_start,
                                   &o_end)) {
    return nullptr;
  }
  if (!PyBytes_Check(o_rows)) {
    PyErr_SetString(PyExc_TypeError, "argument 'rows': expected bytes");
    return nullptr;
  }
  std::int64_t num_rows = 0;
  bool with_wait = false;
  std::optional<std::string> start, end;
  if (!i64_arg(o_num, "num_rows", num_rows) || !bool_arg(o_wait, "with_wait", false, with_wait) ||
      !opt_str_arg(o_start, "start_offset_token", start) ||
      !opt_str_arg(o_end, "end_offset_token", end)) {
    return nullptr;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(o_rows, &data, &size) < 0) return nullptr;
  release_lent_bytes();
  Channel& channel = channel_of(self);
  LentBytes rows = lend_bytes(o_rows, data, size);
  auto append = [&] {
    return channel.append_rows(std::move(rows), num_rows, std::move(start), std::move(end),
                               with_wait);
  };
  Result<std::optional<std::uint64_t>> appended = std::nullopt;
  if (rows.owner || size < kUnlockedCopyFrom) {
    appended = append();
  } else {
    // The call's arguments keep the bytes alive until it returns, so other host threads run on
    // while it copies them.
    Unlocked unlocked;
    appended = append();
  }
  if (!appended) return raise_engine_error(appended.error());
  if (*appended) return PyLong_FromUnsignedLongLong(**appended);
  Py_RETURN_NONE;
}

PyObject* channel_close(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"drop", "wait_for_flush", "timeout_seconds", nullptr};
  PyObject *o_drop = nullptr, *o_wait = nullptr, *o_timeout = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:PyChannel.close", const_cast<char**>(kw),
                                   &o_drop, &o_wait, &o_timeout)) {
    return nullptr;
  }
  bool drop = false, wait = true;
  std::optional<std::chrono::nanoseconds> timeout;
  if (!bool_arg(o_drop, "drop", false, drop) || !bool_arg(o_wait, "wait_for_flush", true, wait) ||
      !timeout_arg(o_timeout, "timeout_seconds", timeout)) {
    return nullptr;
  }
  auto channel = shared_channel(self);
  // Only a close without drop of a channel that was closed before this call is a quiet no-op: a
  // close whose flush found the pipeline gone also reports ClosedChannelError, and that is a
  // failure; so is a drop that a closed channel could not send.
  const bool already_closed = !drop && !channel->get_channel_inner().has_value();
  auto done = run_waiting<void>([channel, drop, wait, timeout] {
    return channel->close({.drop = drop, .wait_for_flush = wait, .timeout = timeout});
  });
  if (done && !*done && already_closed && done->error().kind() == ErrorKind::ClosedChannelError) {
    Py_RETURN_NONE;
  }
  return none_or_raise(done);
}

PyObject* channel_is_closed(PyObject* self, PyObject*) {
  return closed_flag(channel_of(self).get_channel_inner());
}

PyObject* channel_initiate_flush(PyObject* self, PyObject*) {
  return initiate_flush_of(channel_of(self));
}

PyObject* channel_wait_for_flush(PyObject* self, PyObject* args, PyObject* kwargs) {
  return wait_for_flush_of(shared_channel(self), args, kwargs, "|O:PyChannel.wait_for_flush");
}

PyObject* channel_get_channel_status(PyObject* self, PyObject*) {
  auto channel = shared_channel(self);
  auto done = run_waiting<ChannelStatus>([channel] { return channel->get_channel_status(); });
  if (!done) return nullptr;
  if (!*done) return raise_engine_error(done->error());
  return new_channel_status(std::move(**done));
}

PyObject* channel_invalidate_channel(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* o_msg = nullptr;
  if (!one_arg(args, kwargs, "O:PyChannel.invalidate_channel", "error_msg", o_msg)) return nullptr;
  std::string message;
  if (!str_arg(o_msg, "error_msg", message, kMaxTextBytes)) return nullptr;
  Channel& channel = channel_of(self);
  Result<void> done;
  {
    Unlocked unlocked;
    // Calls the host back on this thread, unless completions are still to reach it first.
    done = channel.invalidate_channel(IngestError::fatal(std::move(message)),
                                      CallbackSite::kCallingHostThread);
  }
  return none_or_raise(done);
}

PyObject* channel_get_name(PyObject* self, void* closure) {
  const ChannelIdentifier& id = channel_of(self).identifier();
  switch (reinterpret_cast<std::intptr_t>(closure)) {
    case 0:
      return new_str(id.channel_name);
    case 1:
      return new_str(id.db_name);
    case 2:
      return new_str(id.schema_name);
    default:
      return new_str(id.pipe_name);
  }
}

#define NV_METHOD(name, fn, flags, sig) \
  { name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), flags, sig "\n--\n\n" }

PyMethodDef g_channel_methods[] = {
    NV_METHOD("append_rows", guarded<channel_append_rows>, METH_VARARGS | METH_KEYWORDS,
              "append_rows($self, rows, num_rows, with_wait, start_offset_token=None, "
              "end_offset_token=None)"),
    NV_METHOD("close", guarded<channel_close>, METH_VARARGS | METH_KEYWORDS,
              "close($self, drop=False, wait_for_flush=True, timeout_seconds=None)"),
    NV_METHOD("is_closed", guarded_noargs<channel_is_closed>, METH_NOARGS, "is_closed($self)"),
    NV_METHOD("initiate_flush", guarded_noargs<channel_initiate_flush>, METH_NOARGS,
              "initiate_flush($self)"),
    NV_METHOD("wait_for_flush", guarded<channel_wait_for_flush>, METH_VARARGS | METH_KEYWORDS,
              "wait_for_flush($self, timeout_seconds=None)"),
    NV_METHOD("get_channel_status", guarded_noargs<channel_get_channel_status>, METH_NOARGS,
              "get_channel_status($self)"),
    NV_METHOD("invalidate_channel", guarded<channel_invalidate_channel>,
              METH_VARARGS | METH_KEYWORDS, "invalidate_channel($self, error_msg)"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_channel_getset[] = {
    {"channel_name", channel_get_name, nullptr, "", reinterpret_cast<void*>(0)},
    {"db_name", channel_get_name, nullptr, "", reinterpret_cast<void*>(1)},
    {"schema_name", channel_get_name, nullptr, "", reinterpret_cast<void*>(2)},
    {"pipe_name", channel_get_name, nullptr, "", reinterpret_cast<void*>(3)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* make_channel_type() {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(channel_dealloc)},
      {Py_tp_methods, g_channel_methods},
      {Py_tp_getset, g_channel_getset},
      {0, nullptr},
  };
  static PyType_Spec spec = {"_python_ffi.PyChannel", sizeof(ChannelObject), 0, Py_TPFLAGS_DEFAULT,
                             slots};
  return PyType_FromSpec(&spec);
}

PyObject* new_channel(std::shared_ptr<Channel> channel) {
  PyObject* self = alloc_instance(g_types.channel, "PyChannel");
  if (self == nullptr) {
    {
      Unlocked unlocked;
      channel.reset();
    }
    return nullptr;
  }
  new (&reinterpret_cast<ChannelObject*>(self)->channel)
      std::shared_ptr<Channel>(std::move(channel));
  return self;
}

}  // namespace nv::py
