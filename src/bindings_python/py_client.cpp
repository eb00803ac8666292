// PyClient (one ingest client of one pipe) and PyBinaryInputFormat (the pipe's binary input
// format as the client learnt it at creation).
#include <new>

#include "bindings_common/client_creation.h"
#include "bindings_python/py_module.h"

namespace nv::py {
namespace {

// The client pointer is constructed in client_new and torn down in client_dealloc.
// binary_input_format holds 0, 1 or 2 as an index into kFormatNames.
struct ClientObject {
  PyObject_HEAD std::shared_ptr<IngestClient> client;
  int binary_input_format;
};

// Index into kFormatNames, from 0 to 2.
struct FormatObject {
  PyObject_HEAD int member;
};

// Indexed by member, these supply both the class attribute names and the repr text. The server
// string "UTF-8" maps to member 2, which is named UTF8.
constexpr const char* kFormatNames[] = {"BASE64", "HEX", "UTF8"};

IngestClient& client_of(PyObject* self) {
  return *reinterpret_cast<ClientObject*>(self)->client;
}
// Returns a copy, so a lambda handed to run_waiting owns a reference of its own while the call
// runs.
std::shared_ptr<IngestClient> shared_client(PyObject* self) {
  return reinterpret_cast<ClientObject*>(self)->client;
}

// ---- PyClient ----

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"client_name",  "db_name",    "schema_name",   "pipe_name",
                             "profile_json", "properties", "is_table_mode", nullptr};
  PyObject *o_client = nullptr, *o_db = nullptr, *o_schema = nullptr, *o_pipe = nullptr;
  PyObject *o_profile = nullptr, *o_props = nullptr, *o_table = nullptr;
  // Four required objects and three optional ones; any optional one that is absent stays nullptr.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|OOO:PyClient", const_cast<char**>(kw),
                                   &o_client, &o_db, &o_schema, &o_pipe, &o_profile, &o_props,
                                   &o_table)) {
    return nullptr;
  }
  std::string client_name, db_name, schema_name, pipe_name;
  std::optional<std::string> profile;
  ConfigProperties properties;
  bool is_table_mode = false;
  if (!str_arg(o_client, "client_name", client_name) || !str_arg(o_db, "db_name", db_name) ||
      !str_arg(o_schema, "schema_name", schema_name) || !str_arg(o_pipe, "pipe_name", pipe_name) ||
      !opt_str_arg(o_profile, "profile_json", profile)) {
    return nullptr;
  }
  // An absent or None properties argument leaves the map empty.
  if (o_props != nullptr && o_props != Py_None) {
    if (!PyDict_Check(o_props)) {
      PyErr_SetString(PyExc_TypeError, "argument 'properties': expected a dict of str to str");
      return nullptr;
    }
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    // Keeps a running size of the properties; the first key and value that push past its limit end
    // creation with an engine error.
    PropertiesBudget budget;
    // PyDict_Next yields borrowed references, so key and value are never decref'd here.
    while (PyDict_Next(o_props, &pos, &key, &value)) {
      std::string k, v;
      // A value above the limit is named by its key.
      if (!str_arg(key, "properties", k) ||
          !str_arg(value, "properties", v, kMaxTextBytes,
                   [&k] { return property_value_too_long(k, kMaxTextBytes); })) {
        return nullptr;
      }
      if (auto fits = budget.add(k, v.size()); !fits) return raise_engine_error(fits.error());
      properties.insert_or_assign(std::move(k), std::move(v));
    }
  }
  if (!bool_arg(o_table, "is_table_mode", false, is_table_mode)) return nullptr;

  ClientIdentifier identity(std::move(db_name), std::move(schema_name), std::move(pipe_name),
                            std::move(client_name));
  // Given an error value so that created has a value before the unlocked block assigns it.
  Result<NewClient> created = std::unexpected(IngestError::fatal("not run"));
  // Set by the signal_interrupt hook. When true, the exception raised by the handler is already
  // pending, so the function just returns null.
  bool interrupted = false;
  {
    // Creation retries an unreachable service for as long as the management back-off allows:
    // a signal handler that raises (Ctrl-C) ends it.
    Unlocked unlocked;
    created = new_client_internal(std::move(identity), profile.value_or(""), std::move(properties),
                                  is_table_mode, kPythonCallbackThreads,
                                  signal_interrupt(unlocked, interrupted));
  }
  if (interrupted) return nullptr;
  if (!created) return raise_engine_error(created.error());

  // Exact string match: "BASE64" gives 0, "HEX" gives 1, "UTF-8" gives 2. Any other text,
  // including "UTF8" or a lowercase form, leaves -1.
  int member = -1;
  const std::string& format = created->binary_input_format;
  if (format == "BASE64")
    member = 0;
  else if (format == "HEX")
    member = 1;
  else if (format == "UTF-8")
    member = 2;
  // Drops the client with the interpreter lock released, for the reason given in client_dealloc.
  // Moving the pointer out leaves created->client empty.
  auto release = [&] {
    std::shared_ptr<IngestClient> client = std::move(created->client);
    {
      Unlocked unlocked;
      client.reset();
    }
  };
  if (member < 0) {
    // The client is not handed out: close it so that nothing it started keeps running.
    std::shared_ptr<IngestClient> client = created->client;
    {
      Unlocked unlocked;
      // Closes only when a runtime is available. The result is discarded because the ValueError
      // below is what the caller gets.
      if (auto rt = runtime()) (void)block_on(*rt, client->close({}));
      // This drops only the local copy; release() then drops created->client.
      client.reset();
    }
    release();
    std::string text = fmt::format(
        "The server returned binary_input_format='{0}' which is not supported by this SDK "
        "version. Supported formats: BASE64, HEX, UTF-8. Please upgrade the SDK to a version "
        "that supports '{0}', or change the pipe's binary encoding to a supported format.",
        format);
    PyErr_SetString(PyExc_ValueError, text.c_str());
    return nullptr;
  }
  // The client field is raw memory until the placement new below. If allocation fails, release()
  // still disposes of the client.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) {
    release();
    return nullptr;
  }
  auto* obj = reinterpret_cast<ClientObject*>(self);
  new (&obj->client) std::shared_ptr<IngestClient>(std::move(created->client));
  obj->binary_input_format = member;
  return self;
}

// Moves the pointer out first so the object's own field can be destroyed while empty. The reset
// then runs with the lock released.
void client_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<ClientObject*>(self);
  std::shared_ptr<IngestClient> client = std::move(obj->client);
  obj->client.~shared_ptr();
  if (client) {
    // The last reference stops the client's tasks, which may need the interpreter lock for a
    // callback in progress: let go of it meanwhile.
    {
      Unlocked unlocked;
      client.reset();
    }
  }
  free_instance(self);
}

PyObject* client_close(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"wait_for_flush", "timeout_seconds", nullptr};
  PyObject *o_wait = nullptr, *o_timeout = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:PyClient.close", const_cast<char**>(kw),
                                   &o_wait, &o_timeout)) {
    return nullptr;
  }
  bool wait = true;
  std::optional<std::chrono::nanoseconds> timeout;
  // Both default: wait_for_flush to true and the timeout to none.
  if (!bool_arg(o_wait, "wait_for_flush", true, wait) ||
      !timeout_arg(o_timeout, "timeout_seconds", timeout)) {
    return nullptr;
  }
  // The lambda holds its own copy, so the client outlives this call even if the Python object goes
  // away meanwhile.
  auto client = shared_client(self);
  auto done = run_waiting<void>([client, wait, timeout] {
    return client->close({.wait_for_flush = wait, .timeout = timeout});
  });
  return none_or_raise(done);
}

PyObject* client_is_closed(PyObject* self, PyObject*) {
  return closed_flag(client_of(self).get_client_inner());
}

PyObject* client_initiate_flush(PyObject* self, PyObject*) {
  return initiate_flush_of(client_of(self));
}

PyObject* client_wait_for_flush(PyObject* self, PyObject* args, PyObject* kwargs) {
  return wait_for_flush_of(shared_client(self), args, kwargs, "|O:PyClient.wait_for_flush");
}

PyObject* client_open_channel(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"channel_name", "callback", "offset_token", "is_elastic", nullptr};
  PyObject *o_name = nullptr, *o_callback = nullptr, *o_token = nullptr, *o_elastic = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO:PyClient.open_channel",
                                   const_cast<char**>(kw), &o_name, &o_callback, &o_token,
                                   &o_elastic)) {
    return nullptr;
  }
  std::string name;
  std::optional<std::string> token;
  bool elastic = false;
  // The callback is checked before any work, so a bad callback fails without contacting the
  // engine.
  if (!str_arg(o_name, "channel_name", name) || !callback_arg(o_callback, "callback") ||
      !opt_str_arg(o_token, "offset_token", token) ||
      !bool_arg(o_elastic, "is_elastic", false, elastic)) {
    return nullptr;
  }
  // Wraps the Python callable; the lambda below captures a copy of the wrapper.
  SharedFuturesCallback callback = make_py_callback(o_callback);
  auto client = shared_client(self);
  auto done = run_waiting<OpenedChannel>(
      [client, name = std::move(name), token = std::move(token), callback, elastic] {
        return client->open_channel(name, token, callback, elastic);
      });
  // The engine holds the callback now (or has let it go); drop this call's reference with the
  // lock held, which the callback's release takes itself.
  callback.reset();
  // An empty outer result means a Python exception is already set. An inner error is an engine
  // error and is turned into an exception.
  if (!done) return nullptr;
  if (!*done) return raise_engine_error(done->error());
  OpenedChannel opened = std::move(**done);
  // Converts the status returned with the open, stamping it with the current time.
  PyObject* status = new_channel_status(ChannelStatus::from_nv(
      std::move(opened.result.channel_status), std::chrono::system_clock::now()));
  if (status == nullptr) return nullptr;
  // new_channel disposes of the channel itself on failure, so only status needs releasing here.
  PyObject* channel = new_channel(std::move(opened.channel));
  if (channel == nullptr) {
    Py_DECREF(status);
    return nullptr;
  }
  PyObject* pair = PyTuple_New(2);
  if (pair == nullptr) {
    Py_DECREF(status);
    Py_DECREF(channel);
    return nullptr;
  }
  // PyTuple_SetItem steals both references, so the tuple (channel, status) now owns them.
  PyTuple_SetItem(pair, 0, channel);
  PyTuple_SetItem(pair, 1, status);
  return pair;
}

PyObject* client_drop_channel(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* o_name = nullptr;
  if (!one_arg(args, kwargs, "O:PyClient.drop_channel", "channel_name", o_name)) return nullptr;
  std::string name;
  if (!str_arg(o_name, "channel_name", name)) return nullptr;
  auto client = shared_client(self);
  auto done =
      run_waiting<void>([client, name = std::move(name)] { return client->drop_channel(name); });
  return none_or_raise(done);
}

// Returns a dict from each returned channel name to a PyChannelStatus.
PyObject* client_get_channel_statuses(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* o_names = nullptr;
  if (!one_arg(args, kwargs, "O:PyClient.get_channel_statuses", "channel_names", o_names)) {
    return nullptr;
  }
  // Only a real list is accepted; tuples and other sequences raise TypeError.
  if (!PyList_Check(o_names)) {
    PyErr_SetString(PyExc_TypeError, "argument 'channel_names': expected a list of str");
    return nullptr;
  }
  std::vector<std::string> names;
  const Py_ssize_t count = PyList_Size(o_names);
  names.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    std::string name;
    // PyList_GetItem returns a borrowed reference. The first non-str item ends the call before the
    // engine is asked.
    if (!str_arg(PyList_GetItem(o_names, i), "channel_names", name)) return nullptr;
    names.push_back(std::move(name));
  }
  auto client = shared_client(self);
  auto done = run_waiting<ChannelStatusMap>(
      [client, names = std::move(names)] { return client->get_channel_statuses(names); });
  if (!done) return nullptr;
  if (!*done) return raise_engine_error(done->error());
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  for (auto& [name, status] : **done) {
    PyObject* key = new_str(name);
    // A status is built only if the key was, so one cleanup path covers every failure; Py_XDECREF
    // skips the nulls.
    PyObject* value = key != nullptr ? new_channel_status(status) : nullptr;
    if (value == nullptr || PyDict_SetItem(dict, key, value) < 0) {
      Py_XDECREF(key);
      Py_XDECREF(value);
      Py_DECREF(dict);
      return nullptr;
    }
    // PyDict_SetItem takes its own references, so this call releases the ones it made.
    Py_DECREF(key);
    Py_DECREF(value);
  }
  return dict;
}

PyObject* client_get_name(PyObject* self, void* closure) {
  IngestClient& c = client_of(self);
  // The closure holds 0 to 3 from g_client_getset; 3 falls to the default branch.
  switch (reinterpret_cast<std::intptr_t>(closure)) {
    case 0:
      return new_str(c.client_name());
    case 1:
      return new_str(c.db_name());
    case 2:
      return new_str(c.schema_name());
    default:
      return new_str(c.pipe_name());
  }
}

// Each read allocates a fresh PyBinaryInputFormat. Tests against the class attributes therefore
// rely on ==, not identity.
PyObject* client_get_format(PyObject* self, void*) {
  return new_binary_input_format(reinterpret_cast<ClientObject*>(self)->binary_input_format);
}

#define NV_METHOD(name, fn, flags, sig) \
  { name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), flags, sig "\n--\n\n" }

PyMethodDef g_client_methods[] = {
    NV_METHOD("close", guarded<client_close>, METH_VARARGS | METH_KEYWORDS,
              "close($self, wait_for_flush=True, timeout_seconds=None)"),
    NV_METHOD("is_closed", guarded_noargs<client_is_closed>, METH_NOARGS, "is_closed($self)"),
    NV_METHOD("initiate_flush", guarded_noargs<client_initiate_flush>, METH_NOARGS,
              "initiate_flush($self)"),
    NV_METHOD("wait_for_flush", guarded<client_wait_for_flush>, METH_VARARGS | METH_KEYWORDS,
              "wait_for_flush($self, timeout_seconds=None)"),
    NV_METHOD("open_channel", guarded<client_open_channel>, METH_VARARGS | METH_KEYWORDS,
              "open_channel($self, channel_name, callback, offset_token=None, is_elastic=False)"),
    NV_METHOD("drop_channel", guarded<client_drop_channel>, METH_VARARGS | METH_KEYWORDS,
              "drop_channel($self, channel_name)"),
    NV_METHOD("get_channel_statuses", guarded<client_get_channel_statuses>,
              METH_VARARGS | METH_KEYWORDS, "get_channel_statuses($self, channel_names)"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_client_getset[] = {
    {"client_name", client_get_name, nullptr, "", reinterpret_cast<void*>(0)},
    {"db_name", client_get_name, nullptr, "", reinterpret_cast<void*>(1)},
    {"schema_name", client_get_name, nullptr, "", reinterpret_cast<void*>(2)},
    {"pipe_name", client_get_name, nullptr, "", reinterpret_cast<void*>(3)},
    {"binary_input_format", client_get_format, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- PyBinaryInputFormat ----

PyObject* format_repr(PyObject* self) {
  const int member = reinterpret_cast<FormatObject*>(self)->member;
  // member selects the name; for example, 1 gives "PyBinaryInputFormat.HEX".
  return PyUnicode_FromFormat("PyBinaryInputFormat.%s", kFormatNames[member]);
}

PyObject* format_int(PyObject* self) {
  return PyLong_FromLong(reinterpret_cast<FormatObject*>(self)->member);
}

// Only == and != are supported. The other side can be another format, compared by member, or
// anything with __index__; for example, HEX == 1 and HEX != 2. For any other type NotImplemented
// is returned, so Python falls back to its default comparison.
PyObject* format_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  const long long mine = reinterpret_cast<FormatObject*>(self)->member;
  long long theirs = 0;
  if (PyObject_TypeCheck(other, reinterpret_cast<PyTypeObject*>(g_types.binary_input_format))) {
    theirs = reinterpret_cast<FormatObject*>(other)->member;
  } else {
    PyObject* index = PyNumber_Index(other);
    if (index == nullptr) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    theirs = PyLong_AsLongLong(index);
    Py_DECREF(index);
    // An integer too large for long long sets an error here, and it is treated as not comparable.
    if (theirs == -1 && PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  // Comparing the equality result with op turns it into != when asked; for example, member 0
  // against 1 under Py_NE gives True.
  return PyBool_FromLong((mine == theirs) == (op == Py_EQ) ? 1 : 0);
}

}  // namespace

PyObject* make_client_type() {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(guarded_new<client_new>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
      {Py_tp_methods, g_client_methods},
      {Py_tp_getset, g_client_getset},
      {Py_tp_doc, const_cast<char*>(
                      "PyClient(client_name, db_name, schema_name, pipe_name, profile_json=None, "
                      "properties=None, is_table_mode=False)\n--\n\n")},
      {0, nullptr},
  };
  // Has no BASETYPE flag, so Python code cannot subclass PyClient.
  static PyType_Spec spec = {"_python_ffi.PyClient", sizeof(ClientObject), 0, Py_TPFLAGS_DEFAULT,
                             slots};
  return PyType_FromSpec(&spec);
}

PyObject* make_binary_input_format_type() {
  // Constructing from Python is refused, and the hash is disabled, so the type is unhashable.
  // Plain free_instance serves as dealloc because the object holds no C++ members.
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(free_instance)},
      {Py_tp_repr, reinterpret_cast<void*>(format_repr)},
      {Py_tp_richcompare, reinterpret_cast<void*>(format_richcompare)},
      {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
      {Py_nb_int, reinterpret_cast<void*>(format_int)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"_python_ffi.PyBinaryInputFormat", sizeof(FormatObject), 0,
                             Py_TPFLAGS_DEFAULT, slots};
  return PyType_FromSpec(&spec);
}

// Sets the class attributes BASE64, HEX and UTF8 to members 0, 1 and 2. The values are allocated
// through g_types.binary_input_format, which must already hold the type.
bool add_binary_input_format_members(PyObject* type) {
  for (int member = 0; member < 3; ++member) {
    PyObject* value = new_binary_input_format(member);
    if (value == nullptr) return false;
    const int set = PyObject_SetAttrString(type, kFormatNames[member], value);
    Py_DECREF(value);
    // Stops at the first failure, with the exception set; attributes already set stay on the type.
    if (set < 0) return false;
  }
  return true;
}

PyObject* new_binary_input_format(int member) {
  PyObject* self = alloc_instance(g_types.binary_input_format, "PyBinaryInputFormat");
  if (self == nullptr) return nullptr;
  reinterpret_cast<FormatObject*>(self)->member = member;
  return self;
}

}  // namespace nv::py
