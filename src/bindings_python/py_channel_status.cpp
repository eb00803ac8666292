// PyChannelStatus: a snapshot of one channel's status, each field a readable and writable
// attribute; writing changes only this object.
#include <new>
#include <variant>

#include "bindings_python/py_module.h"

namespace nv::py {
namespace {

// Python object that holds a ChannelStatus inline after the object header. The status is built by
// placement new in new_channel_status and destroyed by hand in status_dealloc, because the
// allocator only hands out raw memory.
struct StatusObject {
  PyObject_HEAD ChannelStatus status;
};

using Field =
    std::variant<std::string ChannelStatus::*, std::optional<std::string> ChannelStatus::*,
                 std::int64_t ChannelStatus::*, std::optional<std::int64_t> ChannelStatus::*,
                 std::uint64_t ChannelStatus::*>;

// Pairs an attribute name with the ChannelStatus member behind it. The address of each kFields
// entry becomes the getset closure, which is how get_field and set_field find their member.
struct FieldInfo {
  const char* name;
  Field field;
};

// Table order fixes attribute order. Attribute names need not match member names:
// latest_committed_offset_token reads and writes last_committed_offset_token.
const FieldInfo kFields[] = {
    {"database_name", &ChannelStatus::database_name},
    {"schema_name", &ChannelStatus::schema_name},
    {"pipe_name", &ChannelStatus::pipe_name},
    {"channel_name", &ChannelStatus::channel_name},
    {"status_code", &ChannelStatus::status_code},
    {"latest_committed_offset_token", &ChannelStatus::last_committed_offset_token},
    {"created_on_ms", &ChannelStatus::created_on_ms},
    {"rows_inserted", &ChannelStatus::rows_inserted},
    {"rows_parsed", &ChannelStatus::rows_parsed},
    {"rows_error_count", &ChannelStatus::rows_error_count},
    {"last_error_offset_upper_bound", &ChannelStatus::last_error_offset_upper_bound},
    {"last_error_message", &ChannelStatus::last_error_message},
    {"last_error_timestamp_ms", &ChannelStatus::last_error_timestamp_ms},
    {"norvane_avg_processing_latency_ms", &ChannelStatus::norvane_avg_processing_latency_ms},
    {"last_refreshed_on_ms", &ChannelStatus::last_refreshed_on_ms},
};
// Derived from the table, so adding a row grows g_getset too. With 15 rows, g_getset holds 16
// entries, counting the terminator.
constexpr std::size_t kFieldCount = sizeof(kFields) / sizeof(kFields[0]);

ChannelStatus& status_of(PyObject* self) {
  return reinterpret_cast<StatusObject*>(self)->status;
}

// Dispatches on the member type to build a new Python value: strings and ints come back as str and
// int, and an empty optional comes back as None. A failed conversion returns null with the
// exception set.
PyObject* get_field(PyObject* self, void* closure) {
  const auto& info = *static_cast<const FieldInfo*>(closure);
  ChannelStatus& s = status_of(self);
  struct Visitor {
    ChannelStatus& s;
    PyObject* operator()(std::string ChannelStatus::*m) const { return new_str(s.*m); }
    PyObject* operator()(std::optional<std::string> ChannelStatus::*m) const {
      if (!(s.*m)) Py_RETURN_NONE;
      return new_str(*(s.*m));
    }
    PyObject* operator()(std::int64_t ChannelStatus::*m) const { return PyLong_FromLongLong(s.*m); }
    PyObject* operator()(std::optional<std::int64_t> ChannelStatus::*m) const {
      if (!(s.*m)) Py_RETURN_NONE;
      return PyLong_FromLongLong(*(s.*m));
    }
    PyObject* operator()(std::uint64_t ChannelStatus::*m) const {
      return PyLong_FromUnsignedLongLong(s.*m);
    }
  };
  // std::visit selects the operator() that matches the member pointer this entry holds.
  return std::visit(Visitor{s}, info.field);
}

// Stores an attribute value into its field, converted as the field's type asks; false with the
// Python exception set.
struct FieldSetter {
  // The status that is written into.
  ChannelStatus& s;
  // The value from the attribute assignment, never null here because set_field rejects deletion.
  PyObject* value;
  // The attribute name, used in conversion error messages.
  const char* name;
  // Converts the value into a fresh V with `convert`; the field changes only when that worked.
  template <typename V, typename Convert>
  bool store(V ChannelStatus::*m, Convert convert) const {
    // Starts empty, so an optional that the lambda leaves alone is stored as cleared.
    V v{};
    // On a failed conversion the member keeps its old value, so a bad assignment changes nothing.
    if (!convert(v)) return false;
    s.*m = std::move(v);
    return true;
  }
  bool operator()(std::string ChannelStatus::*m) const {
    return store(m, [&](std::string& v) { return str_arg(value, name, v, kMaxTextBytes); });
  }
  bool operator()(std::optional<std::string> ChannelStatus::*m) const {
    return store(m, [&](std::optional<std::string>& v) {
      return opt_str_arg(value, name, v, kMaxTextBytes);
    });
  }
  bool operator()(std::int64_t ChannelStatus::*m) const {
    return store(m, [&](std::int64_t& v) { return i64_arg(value, name, v); });
  }
  bool operator()(std::optional<std::int64_t> ChannelStatus::*m) const {
    return store(m, [&](std::optional<std::int64_t>& v) {
      // None leaves v empty, and store then assigns that empty value; after
      // `last_error_timestamp_ms = None` the getter returns None.
      if (value == Py_None) return true;  // clears the field
      std::int64_t n = 0;
      if (!i64_arg(value, name, n)) return false;
      v = n;
      return true;
    });
  }
  // Unsigned members go through u64_arg, so its range rules apply rather than i64_arg's.
  bool operator()(std::uint64_t ChannelStatus::*m) const {
    return store(m, [&](std::uint64_t& v) { return u64_arg(value, name, v); });
  }
};

// Setter protocol: returns 0 on success and -1 with an exception set.
int set_field(PyObject* self, PyObject* value, void* closure) {
  // A null value means `del obj.attr`; fields can be reassigned but not removed.
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  const auto& info = *static_cast<const FieldInfo*>(closure);
  ChannelStatus& s = status_of(self);
  return std::visit(FieldSetter{s, value, info.name}, info.field) ? 0 : -1;
}

// Runs ChannelStatus's destructor explicitly to match the placement new, then frees the memory.
void status_dealloc(PyObject* self) {
  reinterpret_cast<StatusObject*>(self)->status.~ChannelStatus();
  free_instance(self);
}

// Filled at runtime because each entry's closure points into kFields. It has static storage
// because the type keeps pointing at it after creation.
PyGetSetDef g_getset[kFieldCount + 1];

}  // namespace

PyObject* make_channel_status_type() {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    g_getset[i] = PyGetSetDef{kFields[i].name, get_field, set_field, nullptr,
                              const_cast<FieldInfo*>(&kFields[i])};
  }
  // The all-null entry ends the list for the type machinery.
  g_getset[kFieldCount] = PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr};
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(status_dealloc)},
      {Py_tp_getset, g_getset},
      {0, nullptr},
  };
  static PyType_Spec spec = {"_python_ffi.PyChannelStatus", sizeof(StatusObject), 0,
                             Py_TPFLAGS_DEFAULT, slots};
  return PyType_FromSpec(&spec);
}

// Takes the status by value. If allocation fails it returns null and the status is simply
// destroyed with the parameter.
PyObject* new_channel_status(ChannelStatus status) {
  PyObject* self = alloc_instance(g_types.channel_status, "PyChannelStatus");
  if (self == nullptr) return nullptr;
  // Moves the status into the raw object memory, which status_dealloc later destroys.
  new (&reinterpret_cast<StatusObject*>(self)->status) ChannelStatus(std::move(status));
  return self;
}

}  // namespace nv::py
