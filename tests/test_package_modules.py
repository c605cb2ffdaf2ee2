"""Every extension module the build lists imports on its own, the core module table names the same
modules, and the build refuses a listed module whose source is missing."""
import importlib
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


def listed_modules():
    """The dotted names of the `vellix_module(...)` lines of the top CMakeLists.txt."""
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.findall(r"^\s*vellix_module\(\s*([\w.]+)\s*\)", text, flags=re.MULTILINE)


def table_modules():
    """The package modules named in the core module table, `vellix::modules`."""
    text = (ROOT / "src" / "core" / "include" / "vellix" / "package" / "lookup.hpp").read_text(encoding="utf-8")
    table = text[text.index("namespace modules {"):text.index("}  // namespace modules")]
    names = re.findall(r'^\s*inline constexpr const char\* \w+ = "([\w.]+)";', table, flags=re.MULTILINE)
    assert len(names) == len(set(names))
    # The package itself is Python; the cluster client is not the package's.
    return {name for name in names if name.startswith("orvo_vellix.")}


def fresh_interpreter_env():
    """The environment of a new interpreter that finds what this one finds."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["MPLBACKEND"] = "Agg"
    return env


def test_the_module_list_names_the_package_modules():
    modules = listed_modules()
    assert len(modules) == len(set(modules))
    # A few that every report needs; the list is read, not typed here.
    assert {"orvo_vellix.config", "orvo_vellix.utils.utils", "orvo_vellix.utils.kestrin"} <= set(modules)


def test_the_core_module_table_and_the_build_name_the_same_modules():
    built, table = set(listed_modules()), table_modules()
    assert not built - table, f"built but missing from vellix::modules: {sorted(built - table)}"
    assert not table - built, f"in vellix::modules but not built: {sorted(table - built)}"


def import_fresh(code):
    return subprocess.run([sys.executable, "-c", code], env=fresh_interpreter_env(), capture_output=True,
                          text=True, timeout=120)


@pytest.mark.parametrize("module", listed_modules())
def test_module_imports_in_a_fresh_interpreter(module):
    # A module that imports only after another one was loaded fails here, not in a user's session.
    done = import_fresh(
        "import importlib, importlib.machinery\n"
        f"m = importlib.import_module({module!r})\n"
        "assert m.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)), m.__file__\n"
    )
    assert done.returncode == 0, done.stderr


def test_the_package_imports_in_a_fresh_interpreter():
    done = import_fresh("import orvo_vellix\nassert orvo_vellix.Config and orvo_vellix.__version__\n")
    assert done.returncode == 0, done.stderr


def test_a_listed_module_without_source_fails_the_configuration(tmp_path):
    cmake = Path(sys.executable).parent / "cmake"
    script = tmp_path / "probe.cmake"
    (tmp_path / "src" / "orvo_vellix").mkdir(parents=True)
    script.write_text(
        f'set(PROJECT_SOURCE_DIR "{tmp_path.as_posix()}")\n'
        f'include("{(ROOT / "cmake" / "vellix.cmake").as_posix()}")\n'
        "vellix_module(orvo_vellix.not_written)\n"
        'message(STATUS "configured without the module")\n',
        encoding="utf-8",
    )
    done = subprocess.run([str(cmake), "-P", str(script)], capture_output=True, text=True, timeout=60)
    assert done.returncode != 0
    assert "orvo_vellix.not_written" in done.stderr
    assert "configured without the module" not in done.stdout + done.stderr


def own_doc(obj, name):
    """The docstring of `obj` without pybind11's signature lines, stripped."""
    lines = (getattr(obj, "__doc__", None) or "").strip().splitlines()
    # pybind11 opens a function's docstring with its signature, `name(arg: type, ...) -> type`.
    while lines and (lines[0].startswith(f"{name}(") or not lines[0].strip()):
        lines.pop(0)
    return "\n".join(lines).strip()


def made_by_the_package(obj):
    """A pybind11 function (it carries its function record as `__self__`), or a callable instance of a
    package class (a styled chart)."""
    return (type(getattr(obj, "__self__", None)).__module__ == "pybind11_builtins"
            or callable(obj) and type(obj).__module__.startswith("orvo_vellix."))


def public_bindings(module):
    """(qualified name, object) of the functions, classes and class members `module` defines, hooks
    (`_name`) and initialisers included; other dunders mean what Python says they mean, and what a
    class inherits or takes from a library (an enum's machinery) is not the package's."""
    module_name = module.__name__

    def shown(name):
        return not name.startswith("__") or name == "__init__"

    for name, obj in sorted(vars(module).items()):
        if not shown(name):
            continue
        if isinstance(obj, type):
            if obj.__module__ != module_name:
                continue  # bound late from another module, or a library's
            yield name, obj
            for member, value in sorted(vars(obj).items()):
                if isinstance(value, (staticmethod, classmethod)):
                    value = value.__func__
                if shown(member) and (isinstance(value, property) or made_by_the_package(value)):
                    yield f"{name}.{member}", value
        elif made_by_the_package(obj) and getattr(obj, "__module__", None) in (module_name, None):
            # A function bound without a scope (the charts) names no module.
            yield name, obj


@pytest.fixture(scope="module")
def package_modules(tmp_path_factory):
    modules = [importlib.import_module(name) for name in sorted(table_modules())]
    # the renderer builds its sandbox and loader classes when it first renders
    importlib.import_module("orvo_vellix.utils.lantrel").markdown_environment(str(tmp_path_factory.mktemp("md")))
    return modules


def test_every_public_binding_says_what_it_does(package_modules):
    undocumented, seen = [], set()
    for module in package_modules:
        for name, obj in public_bindings(module):
            if id(obj) not in seen and not own_doc(obj, name.rpartition(".")[2]):
                undocumented.append(f"{module.__name__}.{name}")
            seen.add(id(obj))
    assert not undocumented, f"{len(undocumented)} without a docstring:\n" + "\n".join(undocumented)
