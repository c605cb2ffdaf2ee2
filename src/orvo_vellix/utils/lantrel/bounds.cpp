// How large one step of a template may be: the operators, calls, sorts and filters that would run long in
// C, where the clock (clock.cpp) cannot stop them, refused before they run.
#include "lantrel.hpp"

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lantrel {

namespace {

using vellix::builtin;

// ---- operators that make large values in one step ------------------------------------------------
//
// The time limit cannot stop one operation in C: a power of a whole number, a division of two whole
// numbers of millions of bits or a text repeated a billion times runs to its end, taking minutes, hours
// or all the memory. The sandbox computes `*`, `**`, `//` and `%` itself and refuses one whose operands
// or result would be larger than any report needs, before it runs; so do the filters and tests that make
// or divide whole numbers (`int`, `round`, `divisibleby`) and `int.from_bytes`. Jinja2 computes these
// operators only when the template runs, never while it compiles, and a filter or test of constants that
// refuses is left for the rendering too.

// The most items (characters of a text) `*` may repeat a text or sequence to.
constexpr Py_ssize_t kMostRepeatedItems = 10'000'000;
// The most bits a whole number a template makes or divides may have (about 30,000 decimal digits; a
// number of this size takes a few milliseconds).
constexpr long kMostNumberBits = 100'000;

constexpr const char* kTooManyItems =
    "The template's `*` would repeat a text or sequence to {} items; a template may make at most {} in one "
    "step";
constexpr const char* kNumberTooLarge =
    "The template's `{}` would make a whole number of more than {} bits, larger than a template may make in "
    "one step";
constexpr const char* kOperandTooLarge =
    "The template's `{}` would compute with a whole number of more than {} bits, larger than a template may "
    "use in one step";

long bit_length(py::handle number) {
    return builtin("abs")(number).attr("bit_length")().cast<long>();
}

// `sequence * times` when it repeats a text or sequence (Python repeats what has a repeat slot by a whole
// number): refused past kMostRepeatedItems items.
void check_repetition(py::handle sequence, py::handle times) {
    PySequenceMethods* methods = Py_TYPE(sequence.ptr())->tp_as_sequence;
    if (methods == nullptr || methods->sq_repeat == nullptr || !PyIndex_Check(times.ptr())) return;
    // A count past the index range stands as the largest index; Python refuses it itself.
    const Py_ssize_t count = PyNumber_AsSsize_t(times.ptr(), nullptr);
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    const Py_ssize_t length = PyObject_Length(sequence.ptr());
    if (length == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (count > 0 && length > kMostRepeatedItems / count)
        refuse(vellix::format(kTooManyItems, py::int_(length) * py::int_(count), kMostRepeatedItems));
}

// About the number of bits of `left * right` or `left ** right` of two whole numbers; 0 for other values.
double result_bits(std::string_view operation, py::handle left, py::handle right) {
    if (!PyLong_Check(left.ptr()) || !PyLong_Check(right.ptr())) return 0;
    if (operation == "*") return static_cast<double>(bit_length(left) + bit_length(right));
    // A power of 0, 1 or -1, or to an exponent below 2, is no larger than its base (or a float).
    if (bit_length(left) < 2 || !(py::int_(1) < py::reinterpret_borrow<py::object>(right))) return 0;
    // |left| ** right has right * log2(|left|) bits: past the bound for any exponent of more than 62 bits.
    if (bit_length(right) > 62) return HUGE_VAL;
    const double log2 = vellix::import_attr("math", "log2")(builtin("abs")(left)).cast<double>();
    return static_cast<double>(right.cast<long long>()) * log2;
}

// Whether `number` is a whole number of more than kMostNumberBits bits.
bool too_many_bits(py::handle number) {
    return PyLong_Check(number.ptr()) && bit_length(number) > kMostNumberBits;
}

// `left // right` or `left % right`, or a test or filter that divides: of two whole numbers, refused
// when either has more than kMostNumberBits bits (the division takes time quadratic in their size).
void check_division(const char* operation, py::handle left, py::handle right) {
    if (PyLong_Check(left.ptr()) && PyLong_Check(right.ptr()) &&
        (too_many_bits(left) || too_many_bits(right)))
        refuse(vellix::format(kOperandTooLarge, operation, kMostNumberBits));
}

// `| int`: Jinja2's filter, refused when it made a whole number of more than kMostNumberBits bits (it
// reads a text in a base that is a power of two, the only way to so many bits, in time linear in its
// length).
py::object bounded_int(py::object value, py::object default_value, py::object base) {
    py::object number = jinja2("do_int")(value, default_value, base);
    if (too_many_bits(number)) refuse(vellix::format(kNumberTooLarge, "| int", kMostNumberBits));
    return number;
}

// `| round`: Jinja2's filter, refused for a precision whose power of ten (which Python computes to round)
// would have more than kMostNumberBits bits, and for a whole number it would divide of more than that.
py::object bounded_round(py::object value, py::object precision, py::object method) {
    if (PyLong_Check(precision.ptr())) {
        double digits = PyFloat_AsDouble(builtin("abs")(precision).ptr());
        if (digits == -1.0 && PyErr_Occurred()) {
            // A precision past the range of a float is past the bound too.
            vellix::clear_error_of(PyExc_OverflowError);
            digits = HUGE_VAL;
        }
        if (digits * std::log2(10.0) > static_cast<double>(kMostNumberBits))
            refuse(vellix::format(kNumberTooLarge, "| round", kMostNumberBits));
    }
    if (too_many_bits(value)) refuse(vellix::format(kOperandTooLarge, "| round", kMostNumberBits));
    return jinja2("do_round")(value, precision, method);
}

// `is divisibleby(num)`: Jinja2's test, which divides, bounded like `%`.
py::object bounded_divisibleby(py::object value, py::object number) {
    check_division("divisibleby", value, number);
    return jinja2("test_divisibleby")(value, number);
}

// Whether every item of `items` is exactly of the type of `start`, a list or a tuple.
bool all_of_the_type_of(py::handle start, const py::list& items) {
    for (py::handle item : items)
        if (Py_TYPE(item.ptr()) != Py_TYPE(start.ptr())) return false;
    return true;
}

// `| sum`: Jinja2's filter. Python adds lists (or tuples) one at a time, copying the sum so far each time:
// one step of Python's whose time grows with the square of their number. A sum of lists onto a list, or
// of tuples onto a tuple, is joined in one pass instead, to the same value; any other sum is Python's.
py::object joining_sum(py::object environment, py::object iterable, py::object attribute, py::object start) {
    if (!attribute.is_none())
        iterable = builtin("map")(jinja2("make_attrgetter")(environment, attribute), iterable);
    const bool joins = PyList_CheckExact(start.ptr()) || PyTuple_CheckExact(start.ptr());
    if (!joins) return builtin("sum")(iterable, start);
    py::list items = builtin("list")(iterable);
    if (!all_of_the_type_of(start, items)) return builtin("sum")(items, start);
    py::list joined = builtin("list")(start);
    for (py::handle item : items) joined.attr("extend")(item);
    if (PyList_CheckExact(start.ptr())) return std::move(joined);
    return py::tuple(joined);
}

// ---- sorts and mappings that take long in one step -----------------------------------------------
//
// Python sorts texts with a shared beginning comparing them character by character, and a mapping or set
// of whole numbers whose hashes collide grows in time with the square of its keys, each in one step that
// the time limit cannot stop. A sort (`list.sort`, `| sort`, `| dictsort`, `| groupby`) of keys holding
// more text than kMostSortedText, and a mapping or set built or grown in one step from more than
// kMostKeys keys (`dict(...)`, `fromkeys`, `update`, the set methods that take other collections,
// `str.maketrans`, `| unique`), are refused before they run.

// The most characters of text (and nested lists or tuples, one each) the keys of one sort may hold.
constexpr Py_ssize_t kMostSortedText = 10'000'000;
// The deepest a sort key's lists or tuples may nest.
constexpr int kDeepestSortKey = 100;
// The most keys a mapping or set may be built or grown from in one step.
constexpr Py_ssize_t kMostKeys = 100'000;

constexpr const char* kSortTooLarge =
    "The template's `{}` would sort keys holding more than {} characters of text (or lists nested more than "
    "{} deep), more than a template may sort in one step";
constexpr const char* kTooManyKeys =
    "The template's `{}` would build a mapping or set from more than {} keys, more than a template may in "
    "one step";

[[noreturn]] void refuse_sort(const char* step) {
    refuse(vellix::format(kSortTooLarge, step, kMostSortedText, kDeepestSortKey));
}

// Adds to `total` the text a sort compares in `key`: the length of a text, one for a list or tuple and the
// text of what it holds. Refused once `total` passes kMostSortedText, so the count itself stays short.
void count_sorted_text(py::handle key, Py_ssize_t& total, const char* step, int depth = 0) {
    if (PyUnicode_Check(key.ptr())) {
        total += PyUnicode_GET_LENGTH(key.ptr());
    } else if (PyBytes_Check(key.ptr()) || PyByteArray_Check(key.ptr())) {
        total += PyObject_Length(key.ptr());
    } else if (PyList_Check(key.ptr()) || PyTuple_Check(key.ptr())) {
        if (depth >= kDeepestSortKey) refuse_sort(step);
        total += 1;
        // A list is read by index: it may change under a key it holds.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(key.ptr()); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(key.ptr(), i));
            count_sorted_text(item, total, step, depth + 1);
        }
    }
    if (total > kMostSortedText) refuse_sort(step);
}

}  // namespace

void check_sort_keys(py::handle keys, const char* step) {
    Py_ssize_t total = 0;
    for (py::handle key : keys) count_sorted_text(key, total, step);
}

py::object counting_key(py::object key, const char* step) {
    auto total = std::make_shared<Py_ssize_t>(0);
    return py::cpp_function([key, total, step](py::object item) {
        py::object sort_key = key(item);
        count_sorted_text(sort_key, *total, step);
        return sort_key;
    });
}

namespace {

// `| sort`: Jinja2's filter, refused when the keys it sorts by hold too much text.
py::object bounded_sort(py::object environment, py::object value, py::object reverse,
                        py::object case_sensitive, py::object attribute) {
    py::list items = builtin("list")(value);
    if (attribute.is_none()) {
        check_sort_keys(items, "| sort");
    } else {
        py::object key = jinja2("make_multi_attrgetter")(environment, attribute);
        check_sort_keys(builtin("map")(key, items), "| sort");
    }
    return jinja2("do_sort")(environment, items, reverse, case_sensitive, attribute);
}

// `| dictsort`: Jinja2's filter, refused when the keys (or values) it sorts by hold too much text.
py::object bounded_dictsort(py::object value, py::object case_sensitive, py::object by, py::object reverse) {
    const bool by_key = py::str("key").equal(by);
    if (by_key || py::str("value").equal(by)) {
        Py_ssize_t total = 0;
        for (py::handle item : value.attr("items")())
            count_sorted_text(item[py::int_(by_key ? 0 : 1)], total, "| dictsort");
    }
    return jinja2("do_dictsort")(value, case_sensitive, by, reverse);
}

// `| groupby`: Jinja2's filter, which sorts by the attribute first; refused when its values hold too much
// text.
py::object bounded_groupby(py::object environment, py::object value, py::object attribute,
                           py::object default_value, py::object case_sensitive) {
    py::list items = builtin("list")(value);
    py::object key = jinja2("make_attrgetter")(environment, attribute, py::none(), default_value);
    check_sort_keys(builtin("map")(key, items), "| groupby");
    return jinja2("sync_do_groupby")(environment, items, attribute, default_value, case_sensitive);
}

// The number of keys `value` gives a mapping or set: its length; an iterator is read up to one item past
// kMostKeys, and the list of what it gave stands for it. None for a value that is neither.
std::optional<Py_ssize_t> count_keys(py::object& value) {
    if (std::optional<Py_ssize_t> length = vellix::length_if_any(value)) return length;
    if (!py::isinstance(value, vellix::import_attr("collections.abc", "Iterable"))) return std::nullopt;
    // list(itertools.islice(value, kMostKeys + 1))
    value = py::list(vellix::import_attr("itertools", "islice")(value, kMostKeys + 1));
    return static_cast<Py_ssize_t>(py::len(value));
}

// The methods that build or grow a mapping or set from the collections they are given, by the class
// whose method it is.
bool builds_from_keys(py::handle owner, const std::string& name) {
    if (PyType_Check(owner.ptr()))
        return name == "fromkeys" &&
               PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(owner.ptr()), &PyDict_Type);
    if (PyDict_Check(owner.ptr())) return name == "update";
    if (PyAnySet_Check(owner.ptr()))
        for (const char* method :
             {"union", "intersection", "difference", "symmetric_difference", "update", "intersection_update",
              "difference_update", "symmetric_difference_update", "issubset", "issuperset", "isdisjoint"})
            if (name == method) return true;
    return name == "isdisjoint" && (PyDictKeys_Check(owner.ptr()) || PyDictItems_Check(owner.ptr()));
}

// A call that builds a mapping or set, or adds keys to one: the dict global, `str.maketrans` or a method of
// builds_from_keys. Refused when it would take more than kMostKeys keys, counting those the mapping or set
// holds already; an iterator among `args` is read here and what it gave is passed on.
void check_keys(py::handle obj, py::list& args, const py::dict& kwargs) {
    std::string step;
    Py_ssize_t total = 0;
    py::object owner = py::getattr(obj, "__self__", py::none());
    py::object name = py::getattr(obj, "__name__", py::none());
    if (obj.ptr() == reinterpret_cast<PyObject*>(&PyDict_Type)) {
        step = "dict";
    } else if (obj.is(builtin("str").attr("maketrans"))) {
        step = "maketrans";
    } else if (!owner.is_none() && py::isinstance<py::str>(name) && builds_from_keys(owner, py::str(name))) {
        step = py::str(name);
        if (!PyType_Check(owner.ptr())) total = vellix::length_if_any(owner).value_or(0);
    } else {
        return;
    }
    for (std::size_t i = 0; i < py::len(args); ++i) {
        py::object given = args[i];
        if (PyUnicode_Check(given.ptr())) continue;
        if (std::optional<Py_ssize_t> keys = count_keys(given)) total += *keys;
        args[i] = given;
        // `fromkeys` and `maketrans` take their keys from the first argument only.
        if (step == "fromkeys" || step == "maketrans") break;
    }
    total += static_cast<Py_ssize_t>(py::len(kwargs));
    if (total > kMostKeys) refuse(vellix::format(kTooManyKeys, step, kMostKeys));
}

// `| unique`: Jinja2's filter, which keeps a set of what it has seen; refused past kMostKeys items.
py::object bounded_unique(py::object environment, py::object value, py::object case_sensitive,
                          py::object attribute) {
    std::optional<Py_ssize_t> keys = count_keys(value);
    if (keys && *keys > kMostKeys) refuse(vellix::format(kTooManyKeys, "| unique", kMostKeys));
    return jinja2("sync_do_unique")(environment, value, case_sensitive, attribute);
}

// Whether `obj` is `int.from_bytes` (of `int` or a subclass, reached from any whole number).
bool is_from_bytes(py::handle obj) {
    py::object owner = py::getattr(obj, "__self__", py::none());
    return PyType_Check(owner.ptr()) &&
           PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(owner.ptr()), &PyLong_Type) &&
           py::str("from_bytes").equal(py::getattr(obj, "__name__", py::none()));
}

// The bytes a template passes to `int.from_bytes` (positional `args` or keyword `kwargs`), read as
// `from_bytes` reads them; refused when they would make a whole number of more than kMostNumberBits bits.
void check_from_bytes(py::list& args, py::dict& kwargs) {
    const bool positional = py::len(args) > 0;
    if (!positional && !kwargs.contains("bytes")) return;
    py::object given = positional ? py::object(args[0]) : py::object(kwargs["bytes"]);
    std::optional<Py_ssize_t> length = vellix::length_if_any(given);
    if (!length) {
        // An iterable without a length is read once, here, and what was read is passed on.
        given = py::reinterpret_steal<py::object>(PyObject_Bytes(given.ptr()));
        if (!given) throw py::error_already_set();
        length = static_cast<Py_ssize_t>(py::len(given));
        if (positional)
            args[0] = given;
        else
            kwargs["bytes"] = given;
    }
    if (*length > kMostNumberBits / 8) refuse(vellix::format(kNumberTooLarge, "from_bytes", kMostNumberBits));
}

// `function` as a filter that Jinja2 hands the environment (a partial of it carries Jinja2's mark).
py::object with_environment(py::cpp_function function) {
    return jinja2("pass_environment")(vellix::import_attr("functools", "partial")(function));
}

}  // namespace

void check_operation(const std::string& operation, py::handle left, py::handle right) {
    if (operation == "*") {
        check_repetition(left, right);
        check_repetition(right, left);
    }
    if ((operation == "*" || operation == "**") &&
        result_bits(operation, left, right) > static_cast<double>(kMostNumberBits))
        refuse(vellix::format(kNumberTooLarge, operation, kMostNumberBits));
    // `%` of a text formats it, as always.
    if (operation == "//" || operation == "%") check_division(operation.c_str(), left, right);
}

void check_call(py::handle function, py::list& args, py::dict& kwargs) {
    if (is_from_bytes(function))
        check_from_bytes(args, kwargs);
    else
        check_keys(function, args, kwargs);
}

void bound_filters_and_tests(py::object environment) {
    py::object filters = environment.attr("filters");
    filters["int"] =
        py::cpp_function(&bounded_int, py::arg("value"), py::arg("default") = 0, py::arg("base") = 10);
    filters["round"] = py::cpp_function(&bounded_round, py::arg("value"), py::arg("precision") = 0,
                                        py::arg("method") = "common");
    environment.attr("tests")["divisibleby"] =
        py::cpp_function(&bounded_divisibleby, py::arg("value"), py::arg("num"));
    filters["sum"] =
        with_environment(py::cpp_function(&joining_sum, py::arg("environment"), py::arg("iterable"),
                                          py::arg("attribute") = py::none(), py::arg("start") = 0));
    filters["sort"] = with_environment(
        py::cpp_function(&bounded_sort, py::arg("environment"), py::arg("value"), py::arg("reverse") = false,
                         py::arg("case_sensitive") = false, py::arg("attribute") = py::none()));
    filters["dictsort"] =
        py::cpp_function(&bounded_dictsort, py::arg("value"), py::arg("case_sensitive") = false,
                         py::arg("by") = "key", py::arg("reverse") = false);
    filters["groupby"] = with_environment(
        py::cpp_function(&bounded_groupby, py::arg("environment"), py::arg("value"), py::arg("attribute"),
                         py::arg("default") = py::none(), py::arg("case_sensitive") = false));
    filters["unique"] = with_environment(py::cpp_function(&bounded_unique, py::arg("environment"),
                                                          py::arg("value"), py::arg("case_sensitive") = false,
                                                          py::arg("attribute") = py::none()));
}

}  // namespace lantrel
