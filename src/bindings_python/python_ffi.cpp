// The extension module _python_ffi: bootstrap from the BR_ environment variables and the four
// classes. Importing starts nothing of the engine; bootstrap() does, once per process.
#include <mutex>

#include "bindings_common/bootstrap.h"
#include "bindings_python/py_module.h"
#include "nv_version.h"
#include "util/execution_env/execution_env.h"
#include "util/log/log.h"

namespace nv::py {

Types g_types;

namespace {
constexpr std::string_view kLogTarget = "core::bindings_python::python_ffi";

std::once_flag g_bootstrap_once;
std::optional<std::string> g_bootstrap_failure;  // written once, inside g_bootstrap_once

PyObject* bootstrap(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* o_version = nullptr;
  if (!one_arg(args, kwargs, "O:bootstrap", "language_version", o_version)) return nullptr;
  std::string version;
  if (!str_arg(o_version, "language_version", version)) return nullptr;
  // Held under the interpreter lock for the whole set-up, like the rest of the call.
  std::call_once(g_bootstrap_once, [&] {
    g_bootstrap_failure = bootstrap_from_env("python", version);
    if (!g_bootstrap_failure) {
      NV_LOG_INFO(kLogTarget,
                  "Python FFI bootstrap complete with runtime version: {}, SDK version: {}",
                  version, kSdkVersion);
    }
  });
  if (g_bootstrap_failure) {
    PyObject* text = new_str(*g_bootstrap_failure);
    if (text == nullptr) return nullptr;
    PyErr_SetObject(PyExc_RuntimeError, text);
    Py_DECREF(text);
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Registered with atexit at import, so that it runs after the exit functions registered later
// and before finalization begins: from here on no library thread but this one enters the
// interpreter.
PyObject* on_exit(PyObject*, PyObject*) {
  close_interpreter_gate();
  keep_interpreter_state_past_exit();
  Py_RETURN_NONE;
}

PyMethodDef g_functions[] = {
    {"bootstrap", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<bootstrap>)),
     METH_VARARGS | METH_KEYWORDS, "bootstrap(language_version)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef g_on_exit = {"_python_ffi_exit", on_exit, METH_NOARGS, nullptr};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "_python_ffi", "", -1, g_functions, nullptr, nullptr, nullptr, nullptr,
};

bool register_exit_hook() {
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return false;
  PyObject* hook = PyCFunction_New(&g_on_exit, nullptr);
  PyObject* done = hook != nullptr ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  Py_XDECREF(done);
  Py_XDECREF(hook);
  Py_DECREF(atexit);
  return done != nullptr;
}

// Makes the type once for the process and adds it to the module under `name`.
bool add_type(PyObject* module, const char* name, PyObject*& slot, PyObject* (*make)()) {
  if (slot == nullptr) {
    slot = make();
    if (slot == nullptr) return false;
  }
  Py_INCREF(slot);
  if (PyModule_AddObject(module, name, slot) < 0) {
    Py_DECREF(slot);
    return false;
  }
  return true;
}

}  // namespace
}  // namespace nv::py

PyMODINIT_FUNC PyInit__python_ffi() {
  using namespace nv::py;
  PyObject* module = PyModule_Create(&g_module);
  if (module == nullptr) return nullptr;
  const bool fresh_format = g_types.binary_input_format == nullptr;
  if (!add_type(module, "PyClient", g_types.client, make_client_type) ||
      !add_type(module, "PyBinaryInputFormat", g_types.binary_input_format,
                make_binary_input_format_type) ||
      (fresh_format && !add_binary_input_format_members(g_types.binary_input_format)) ||
      !add_type(module, "PyChannel", g_types.channel, make_channel_type) ||
      !add_type(module, "PyChannelStatus", g_types.channel_status, make_channel_status_type) ||
      PyModule_AddStringConstant(module, "__version__", NV_INGEST_VERSION) < 0 ||
      !create_interpreter_lock() || !register_exit_hook() || !watch_threading_shutdown()) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
