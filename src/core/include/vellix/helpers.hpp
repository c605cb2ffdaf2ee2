// Small helpers for code that drives Python objects from C++.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <utility>

namespace vellix {

namespace py = pybind11;

// Python truth, as `bool(obj)`. `if (obj)` on a handle only tests for a null pointer.
bool truthy(py::handle obj);

// `import module` / `from module import name`.
py::module_ import(const char* module);
py::object import_attr(const char* module, const char* name);

// `builtins.<name>`: `vellix::builtin("round")(x, 2)`.
py::object builtin(const char* name);

// The pandas and numpy modules, imported on first use and kept; `pandas(name)` is `pandas.<name>`.
py::module_ pandas();
py::object pandas(const char* name);
py::module_ numpy();

// `[:]`, the whole slice: `frame.iloc[py::make_tuple(vellix::whole(), 0)]` is `frame.iloc[:, 0]`.
inline py::slice whole() {
    return py::slice(py::none(), py::none(), py::none());
}

// Points the interpreter's standard output (`sys.stdout`) at `stream`; gives the stream it replaces.
py::object set_stdout(py::handle stream);

// `self.<names[i]> = values[i]`, in order: a constructor that only keeps what it is handed.
void keep(py::handle self, std::initializer_list<const char*> names,
          std::initializer_list<py::handle> values);

// `os.path.<name>`.
py::object os_path(const char* name);

// `open(path, encoding="utf-8").read()`, the file closed however reading ends.
py::str read_text(py::handle path);

// `isinstance(obj, module.name)`, without importing `module` when it was never imported.
bool isinstance_of(py::handle obj, const char* module, const char* name);

// The estimator that makes a model's predictions: the last step of a scikit-learn pipeline, else the
// model itself.
py::object final_step(py::handle model);

// `fmt.format(*args)`: messages with positional `{}` fields, formatted exactly as Python does.
template <typename... Args>
py::str format(const char* fmt, Args&&... args) {
    return py::str(fmt).format(std::forward<Args>(args)...);
}

// Tags naming the built-in exception types for `raise<...>`.
#define VELLIX_EXCEPTION_TAG(Name)                                \
    struct Name {                                                 \
        static PyObject* type() noexcept { return PyExc_##Name; } \
    };
VELLIX_EXCEPTION_TAG(ValueError)
VELLIX_EXCEPTION_TAG(TypeError)
VELLIX_EXCEPTION_TAG(KeyError)
VELLIX_EXCEPTION_TAG(IndexError)
VELLIX_EXCEPTION_TAG(RuntimeError)
VELLIX_EXCEPTION_TAG(AssertionError)
VELLIX_EXCEPTION_TAG(AttributeError)
VELLIX_EXCEPTION_TAG(NotImplementedError)
VELLIX_EXCEPTION_TAG(FileNotFoundError)
VELLIX_EXCEPTION_TAG(FileExistsError)
VELLIX_EXCEPTION_TAG(PermissionError)
VELLIX_EXCEPTION_TAG(OSError)
VELLIX_EXCEPTION_TAG(TimeoutError)
#undef VELLIX_EXCEPTION_TAG

// Raises a Python exception of type `exc_type` with `message` (any object; usually a str).
[[noreturn]] void raise_object(py::handle exc_type, py::handle message);

// `raise E(fmt.format(*args))`: fixed user-visible messages stand once, at the raise site.
template <typename E, typename... Args>
[[noreturn]] void raise(const char* fmt, Args&&... args) {
    py::str message = sizeof...(Args) == 0 ? py::str(fmt) : format(fmt, std::forward<Args>(args)...);
    raise_object(E::type(), message);
}

// Whether `error` (or an error it was raised from or while handling) is an OSError of the file system
// itself: no room left (ENOSPC, EDQUOT), a file too large (EFBIG), a read-only file system (EROFS) or an
// I/O error (EIO). Such a failure ends a run; it is never taken for the failure of one chart or section.
bool file_system_failure(py::handle error);

// `kwargs.get(name, default)`.
py::object kwarg(const py::kwargs& kwargs, const char* name, py::object fallback = py::none());

// The frame's rows by the absolute value of `column`, largest first, rows of equal size in frame
// order, numbered anew from 0: a table of coefficients as reports show it.
py::object largest_first(py::handle frame, const char* column);

// `numpy.asarray(operator.eq(numpy.asarray(values, dtype=object), value), dtype=bool)`: whether each
// value equals `value` as Python compares them (numbers compared with text are simply unequal).
// Integers with an integer and floating-point numbers with a floating-point number are compared by
// numpy, which gives the same answers without making a Python object of every value.
py::object equals_each(py::handle values, py::handle value);

// Whether a pandas column (or index, or array) holds timestamps, naive or in a time zone.
bool holds_timestamps(py::handle column);

// Whether a pandas column (or index, or array) holds periods (months, quarters, ...).
bool holds_periods(py::handle column);

// After a C-API call reported failure by its return value (-1 or NULL), with the error pending in the
// interpreter: clears that error when it is of `type` (or a subclass), the one the caller means to handle;
// any other (a KeyboardInterrupt, a MemoryError) is thrown on as `py::error_already_set`.
void clear_error_of(PyObject* type);

// `len(obj)`, or nothing when `obj` has no length (the TypeError `len` raises); any other error raised
// while asking, as by a `__len__` that fails, propagates.
std::optional<Py_ssize_t> length_if_any(py::handle obj);

// Whether `e` is pandas refusing an instant or a duration beyond the 584 years its nanoseconds hold
// (OutOfBoundsDatetime, OutOfBoundsTimedelta).
bool beyond_pandas_range(py::error_already_set& e);

}  // namespace vellix
