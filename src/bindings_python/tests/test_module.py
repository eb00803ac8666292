"""The module's shape, its type stub and its bootstrap, without a service."""
import ast
import inspect
import json
import re

import pytest

from conftest import MODULE_DIR, ffi, run_python


def test_signatures():
    assert [n for n in vars(ffi) if not n.startswith("__")] == [
        "bootstrap", "PyClient", "PyBinaryInputFormat", "PyChannel", "PyChannelStatus"]
    assert ffi.__doc__ == ""
    assert str(inspect.signature(ffi.bootstrap)) == "(language_version)"
    assert str(inspect.signature(ffi.PyClient)) == (
        "(client_name, db_name, schema_name, pipe_name, profile_json=None, properties=None, "
        "is_table_mode=False)")
    assert str(inspect.signature(ffi.PyChannel.close)) == (
        "(self, /, drop=False, wait_for_flush=True, timeout_seconds=None)")
    assert str(inspect.signature(ffi.PyClient.open_channel)) == (
        "(self, /, channel_name, callback, offset_token=None, is_elastic=False)")


@pytest.mark.parametrize("cls", ["PyChannel", "PyChannelStatus", "PyBinaryInputFormat"])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls}$"):
        getattr(ffi, cls)()


@pytest.mark.parametrize("cls", ["PyClient", "PyChannel", "PyChannelStatus",
                                 "PyBinaryInputFormat"])
def test_classes_are_final(cls):
    with pytest.raises(TypeError):
        type("Sub", (getattr(ffi, cls),), {})


def test_binary_input_format():
    f = ffi.PyBinaryInputFormat
    assert f.HEX is f.HEX
    assert [repr(f.BASE64), repr(f.HEX), repr(f.UTF8)] == [
        "PyBinaryInputFormat.BASE64", "PyBinaryInputFormat.HEX", "PyBinaryInputFormat.UTF8"]
    assert str(f.UTF8) == "PyBinaryInputFormat.UTF8"
    assert [int(f.BASE64), int(f.HEX), int(f.UTF8)] == [0, 1, 2]
    cases = [(f.UTF8, 2, True), (f.UTF8, f.UTF8, True), (f.HEX, f.UTF8, False),
             (f.BASE64, 0, True), (f.BASE64, False, True), (f.HEX, "HEX", False),
             (f.HEX, 1.0, False)]
    for a, b, equal in cases:
        assert (a == b) is equal, (a, b)
        assert (a != b) is (not equal), (a, b)
    with pytest.raises(TypeError):
        f.HEX < f.UTF8
    with pytest.raises(TypeError):
        hash(f.HEX)
    with pytest.raises(AttributeError):
        f.HEX.extra = 1


def test_no_runtime_before_bootstrap():
    p = run_python(
        "import _python_ffi as m\n"
        "try:\n m.PyClient('c', 'd', 's', 'p', properties={'url': 'http://127.0.0.1:1'})\n"
        "except RuntimeError as e: print('ERR', e.args[0])\n")
    assert p.returncode == 0, p.stderr
    err = json.loads(p.stdout.split("ERR ", 1)[1])
    assert err["error_code"] == "Fatal" and "Runtime is not initialized" in err["message"]


BOOTSTRAP_TWICE = """
import _python_ffi as m
for version in ("3.99", "4.0"):
    try:
        print("OK" if m.bootstrap(version) is None else "?")
    except RuntimeError as e:
        print("ERR", e.args)
try:
    m.bootstrap(7)
except TypeError as e:
    print("TYPE", e)
"""


@pytest.mark.parametrize("env,outcome,log", [
    ({}, "OK", r"INFO \| core::bindings_python::python_ffi \(\d+\) \| \S+ \| Python FFI bootstrap "
               r"complete with runtime version: 3\.99, SDK version: v1\.5\.0"),
    ({"BR_LOG_LEVEL": "debug"}, "OK", r"Logger initialized with level: DEBUG"),
    ({"BR_LOG_LEVEL": "INFO"}, "OK", "!Python FFI bootstrap complete"),  # upper case: warn
    ({"BR_LOG_LEVEL": "DEBUG"}, "OK",  # ... and says so
     r'WARN \| core \(\d+\) \| \S+ \| Unknown log level "DEBUG": logging at WARN'),
    ({"BR_PROCESS_INFO_REFRESH_DURATION_MS": "abc"}, "OK", r"refresh duration: 50 ms"),
    ({"BR_PROCESS_INFO_REFRESH_DURATION_MS": "+"}, "OK", r"refresh duration: 50 ms"),
    ({"BR_PROCESS_INFO_REFRESH_DURATION_MS": ""}, "OK", r"refresh duration: 50 ms"),
    ({"BR_PROCESS_INFO_REFRESH_DURATION_MS": "+75"}, "OK", r"refresh duration: 75 ms"),
    ({"BR_PROCESS_INFO_REFRESH_DURATION_MS": "-5"}, "ERR", None),
    ({"BR_ENABLE_METRICS": "TRUE"}, "OK", r"without Prometheus recorder"),
])
def test_bootstrap_from_environment(env, outcome, log):
    env = {"BR_LOG_LEVEL": "info", **env}
    p = run_python(BOOTSTRAP_TWICE, env)
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    assert lines[-1].startswith("TYPE argument 'language_version'"), p.stdout
    if outcome == "OK":
        assert lines[:2] == ["OK", "OK"], p.stdout
        # The second call logs nothing: the one line names the first version.
        assert len(re.findall("Python FFI bootstrap complete", p.stderr)) <= 1, p.stderr
    else:
        assert lines[0] == lines[1], p.stdout  # the same stored failure every time
        assert lines[0].startswith("ERR ('Failed to initialize backpressure_handler: "), p.stdout
    if log and log.startswith("!"):
        assert not re.search(log[1:], p.stderr), p.stderr
    elif log:
        assert re.search(log, p.stderr), p.stderr


def _stub_signature(node) -> list:
    """(name, default source or None) of a stub function's parameters, without self."""
    args = node.args
    params = args.posonlyargs + args.args
    defaults = [None] * (len(params) - len(args.defaults)) + [ast.unparse(d) for d in args.defaults]
    return [(a.arg, d) for a, d in zip(params, defaults) if a.arg != "self"]


def _runtime_signature(obj) -> list:
    return [(p.name, None if p.default is inspect.Parameter.empty else repr(p.default))
            for p in inspect.signature(obj).parameters.values() if p.name != "self"]


def test_stub_beside_the_module_matches_it():
    stub = MODULE_DIR / "_python_ffi.pyi"
    tree = ast.parse(stub.read_text())
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    classes = {n.name: n for n in tree.body
               if isinstance(n, ast.ClassDef) and not n.name.startswith("_")}
    public = [n for n in vars(ffi) if not n.startswith("_")]
    assert sorted(public) == sorted([*functions, *classes])
    # The module's version is declared too.
    constants = {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)}
    assert "__version__" in constants and isinstance(ffi.__version__, str), constants
    checked = []

    def check(obj, node, where):
        assert _stub_signature(node) == _runtime_signature(obj), where
        # The module takes None as "absent" exactly where a parameter's default is None; a
        # parameter without that default refuses None, so its type does not admit it.
        args = node.args.posonlyargs + node.args.args
        defaults = [None] * (len(args) - len(node.args.defaults)) + node.args.defaults
        for arg, default in zip(args, defaults):
            if arg.annotation is None:
                continue
            admits_none = "None" in ast.unparse(arg.annotation)
            none_default = default is not None and ast.unparse(default) == "None"
            assert admits_none == none_default, f"{where}: {arg.arg}"
        # Each parameter is explained in the function's docstring.
        doc = ast.get_docstring(node) or ""
        for name, _ in _stub_signature(node):
            assert f"`{name}`" in doc, f"{where}: {name}"
        checked.append(where)

    check(ffi.bootstrap, functions["bootstrap"], "bootstrap")
    for cls_name, cls_node in classes.items():
        cls = getattr(ffi, cls_name)
        members = {}
        for n in cls_node.body:
            if isinstance(n, ast.FunctionDef):
                members[n.name] = n
            elif isinstance(n, ast.AnnAssign):
                members[n.target.id] = n
        runtime = [n for n in vars(cls) if not n.startswith("__")]
        assert sorted(runtime) == sorted(m for m in members if not m.startswith("__")), cls_name
        for name in runtime:
            value, node = vars(cls)[name], members[name]
            if inspect.isroutine(value):
                check(value, node, f"{cls_name}.{name}")
            elif inspect.isgetsetdescriptor(value):
                # Read-only attributes are properties in the stub, settable ones plain fields.
                settable = cls_name == "PyChannelStatus"
                assert isinstance(node, ast.AnnAssign) == settable, f"{cls_name}.{name}"
        if "__init__" in members:
            check(cls, members["__init__"], f"{cls_name}()")
    assert "PyClient()" in checked and "PyChannel.append_rows" in checked, checked
