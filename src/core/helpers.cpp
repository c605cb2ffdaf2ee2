/*
 * Gives the C++ code small Python operations: imports, attribute lookups, error inspection and
 * column comparisons. Python failures travel as `py::error_already_set`, and helpers that call the
 * C API directly turn its error results into that exception or clear the one they expect. Most
 * module lookups go through `import`, which keeps an interrupt from passing for a missing module.
 * numpy and pandas are stored after their first successful import.
 */
#include "vellix/helpers.hpp"

#include "vellix/scope.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <cerrno>

namespace vellix {

bool truthy(py::handle obj) {
    const int result = PyObject_IsTrue(obj.ptr());
    // A negative result means the object's own truth test raised; that error is pending and has to
    // be thrown, not read as a bool.
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

namespace {

// The interrupt (KeyboardInterrupt, SystemExit) behind an ImportError, or None. An extension module
// whose initialisation is interrupted fails with ImportError("initialization failed"), the interrupt
// as its cause, and a module importing it in turn wraps that ImportError once more.
py::object interrupt_behind(py::handle error) {
    py::object cause = py::reinterpret_borrow<py::object>(error);
    while (PyObject_TypeCheck(cause.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_ImportError)))
        cause = cause.attr("__cause__");
    // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception.
    // ImportError from ImportError from KeyboardInterrupt thus gives the KeyboardInterrupt, while
    // a chain ending in a ValueError, or in no cause, gives None.
    if (cause.is_none() || PyObject_TypeCheck(cause.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
        return py::none();
    return cause;
}

}  // namespace

py::module_ import(const char* module) {
    try {
        return py::module_::import(module);
    } catch (py::error_already_set& e) {
        // An interrupt that reached a module while it loaded ends the caller as an interrupt, not as a
        // missing module (which callers may take as "do without").
        if (!e.matches(PyExc_ImportError)) throw;
        py::object interrupt = interrupt_behind(e.value());
        if (interrupt.is_none()) throw;
        // The instance itself is raised again, so what it carries, such as the exit code of a
        // SystemExit, is kept.
        raise_object(py::type::of(interrupt), interrupt);
    }
}

py::object import_attr(const char* module, const char* name) {
    return import(module).attr(name);
}

py::object set_stdout(py::handle stream) {
    py::module_ sys = import("sys");
    // Fetched before the assignment, so that the caller can put the old stream back.
    py::object replaced = sys.attr("stdout");
    py::setattr(sys, "stdout", stream);
    return replaced;
}

py::object builtin(const char* name) {
    return import_attr("builtins", name);
}

namespace {
// The module `name`, imported once; an import that fails is tried again at the next call.
template <typename Storage>
py::module_ kept_module(Storage& storage, const char* name) {
    // An import can let go of the GIL. With an ordinary static initialiser, one thread could hold
    // the initialisation lock while waiting for the GIL and another the reverse; this storage
    // avoids that deadlock.
    return storage.call_once_and_store_result([name] { return import(name); }).get_stored();
}
}  // namespace

py::module_ pandas() {
    // The static belongs here and not in `kept_module`: pandas and numpy use the same `Storage`
    // type, so a static inside the template would be shared and return whichever module came
    // first.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::module_> storage;
    return kept_module(storage, "pandas");
}

py::object pandas(const char* name) {
    return pandas().attr(name);
}

py::module_ numpy() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::module_> storage;
    return kept_module(storage, "numpy");
}

py::object os_path(const char* name) {
    return import_attr("os.path", name);
}

py::str read_text(py::handle path) {
    // with open(path, encoding="utf-8") as file: return file.read()
    return with(builtin("open")(path, py::arg("encoding") = "utf-8"),
                [](py::object file) { return py::str(file.attr("read")()); });
}

bool isinstance_of(py::handle obj, const char* module, const char* name) {
    py::dict modules = py::module_::import("sys").attr("modules");
    // Looks only at what is already loaded, so asking about a class never imports its package.
    if (!modules.contains(module)) return false;
    return py::isinstance(obj, modules[module].attr(name));
}

py::object final_step(py::handle model) {
    // `steps` holds (name, estimator) pairs: [("scale", s), ("model", m)] gives m. A pipeline that
    // is itself the last step is returned whole.
    if (isinstance_of(model, "sklearn.pipeline", "Pipeline"))
        return model.attr("steps")[py::int_(-1)][py::int_(1)];
    return py::reinterpret_borrow<py::object>(model);
}

void raise_object(py::handle exc_type, py::handle message) {
    PyErr_SetObject(exc_type.ptr(), message.ptr());
    throw py::error_already_set();
}

bool file_system_failure(py::handle error) {
    constexpr int kFileSystemErrors[] = {ENOSPC, EFBIG, EROFS, EIO,
#ifdef EDQUOT
                                         EDQUOT
#endif
    };
    py::object current = py::reinterpret_borrow<py::object>(error);
    // The error and the errors it was raised from or while handling; a cycle ends after a few steps.
    for (int depth = 0; depth < 16 && !current.is_none(); ++depth) {
        if (PyObject_IsInstance(current.ptr(), PyExc_OSError) == 1) {
            py::object number = current.attr("errno");
            // An OSError made from a message alone has None as its errno, which cannot be cast.
            if (py::isinstance<py::int_>(number)) {
                const int code = number.cast<int>();
                for (int fs_error : kFileSystemErrors)
                    if (code == fs_error) return true;
            }
        }
        py::object cause = py::getattr(current, "__cause__", py::none());
        // Follows Python's own traceback rule: an explicit cause comes first, and the context
        // counts only if `raise ... from None` did not suppress it.
        if (cause.is_none() && !truthy(py::getattr(current, "__suppress_context__", py::bool_(false))))
            cause = py::getattr(current, "__context__", py::none());
        current = cause;
    }
    return false;
}

void keep(py::handle self, std::initializer_list<const char*> names,
          std::initializer_list<py::handle> values) {
    // Checked before the first assignment, so a mismatch leaves `self` unchanged and the iterator
    // below cannot run past the values.
    if (names.size() != values.size())
        raise<ValueError>("{} names for {} values", names.size(), values.size());
    auto value = values.begin();
    for (const char* name : names) py::setattr(self, name, *value++);
}

py::object kwarg(const py::kwargs& kwargs, const char* name, py::object fallback) {
    // Presence decides, not the value: an explicit None is returned and does not give way to the
    // fallback.
    if (kwargs.contains(name)) return kwargs[name];
    return fallback;
}

py::object largest_first(py::handle frame, const char* column) {
    // frame.iloc[numpy.argsort(-numpy.abs(frame[column].to_numpy(dtype="float64")), kind="stable")]
    py::object values = frame[py::str(column)].attr("to_numpy")(py::arg("dtype") = "float64");
    py::object magnitude = numpy().attr("abs")(values);
    // Negating makes the ascending sort put the largest first, and the stable kind keeps ties in
    // row order: 1, -3, 2, 3 gives the rows 1, 3, 2, 0. NaN sorts last.
    py::object order = numpy().attr("argsort")(magnitude.attr("__neg__")(), py::arg("kind") = "stable");
    return frame.attr("iloc")[order].attr("reset_index")(py::arg("drop") = true);
}

namespace {

// Whether numpy compares the array's values with `value` exactly as Python compares them one by one.
bool compares_natively(py::handle array, py::handle value) {
    const std::string kind = py::str(array.attr("dtype").attr("kind"));
    py::module_ np = numpy();
    const bool integer_value = py::isinstance<py::int_>(value) || py::isinstance(value, np.attr("integer")) ||
                               py::isinstance(value, np.attr("bool_"));
    const bool float_value = py::isinstance<py::float_>(value) || py::isinstance(value, np.attr("floating"));
    // A float against integers is refused: numpy would round 2**53 + 1 to the float 2**53 and call
    // the two equal, where Python does not.
    if (kind == "b" || kind == "i" || kind == "u") return integer_value;
    if (kind != "f") return false;
    if (float_value) return true;
    // An integer meets floating-point values as a float64: exact up to 2**53.
    if (!integer_value) return false;
    py::object number = builtin("int")(value);
    py::int_ limit(std::int64_t{1} << 53);
    // Both bounds are included. 2**53 + 1 is refused, since as a float64 it would become 2**53 and
    // match a value it does not equal.
    return number <= limit && number >= -limit;
}

}  // namespace

bool holds_timestamps(py::handle column) {
    return truthy(import_attr("pandas.api.types", "is_datetime64_any_dtype")(column.attr("dtype")));
}

bool holds_periods(py::handle column) {
    return py::isinstance(column.attr("dtype"), import_attr("pandas", "PeriodDtype"));
}

void clear_error_of(PyObject* type) {
    // Needs a pending Python error; one of another type is thrown on, not swallowed.
    if (!PyErr_ExceptionMatches(type)) throw py::error_already_set();
    PyErr_Clear();
}

std::optional<Py_ssize_t> length_if_any(py::handle obj) {
    const Py_ssize_t length = PyObject_Length(obj.ptr());
    if (length >= 0) return length;
    // A TypeError is how Python reports an object without a length; any other error from `__len__`
    // reaches the caller.
    clear_error_of(PyExc_TypeError);
    return std::nullopt;
}

bool beyond_pandas_range(py::error_already_set& e) {
    // Both are asked for because neither class derives from the other.
    return e.matches(import_attr("pandas.errors", "OutOfBoundsDatetime")) ||
           e.matches(import_attr("pandas.errors", "OutOfBoundsTimedelta"));
}

py::object equals_each(py::handle values, py::handle value) {
    py::module_ np = numpy();
    py::object array = np.attr("asarray")(values);
    if (compares_natively(array, value))
        return np.attr("asarray")(array.attr("__eq__")(value), py::arg("dtype") = "bool");
    // Converted from `values` again, not from `array`, which may have changed the elements: numpy
    // reads [1, "a"] as two strings, so 1 would no longer match. As objects they give true, false.
    py::object objects = np.attr("asarray")(values, py::arg("dtype") = "object");
    return np.attr("asarray")(import_attr("operator", "eq")(objects, value), py::arg("dtype") = "bool");
}

}  // namespace vellix
