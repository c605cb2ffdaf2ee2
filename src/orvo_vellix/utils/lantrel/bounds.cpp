// How large one step of a template may be: the operators, calls, sorts and filters that would run long in
// C, where the clock (clock.cpp) cannot stop them, refused before they run.
#include "lantrel.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// ---- sorts, scans and mappings that take long in one step ---------------------------------------
//
// Python compares texts with a shared beginning character by character, and whole numbers of the same size
// digit by digit; a sort, or a scan of a list or tuple, makes such comparisons for all its items in one step,
// and a mapping or set of whole numbers whose hashes collide grows in time with the square of its keys: steps
// that the time limit cannot stop. A sort (`list.sort`, `| sort`, `| dictsort`, `| groupby`) of keys, or a
// scan (`in`, `not in`, the comparisons of two lists or tuples, `count`, `index` and `remove` of one, the
// tests that compare) of items, holding more text than kMostComparedText, and a mapping or set built or grown
// in one step from more than kMostKeys keys (`dict(...)`, `fromkeys`, `update`, the set methods that take
// other collections, `str.maketrans`, `| unique`), are refused before they run.

// The most characters of text the keys of one sort, or the items of one scan, may hold: a nested list or
// tuple counts one, and a whole number one per 30-bit digit past its first (so that numbers below 2**30
// count nothing).
constexpr Py_ssize_t kMostComparedText = 10'000'000;
// The deepest a sort key's (or a scanned item's) lists or tuples may nest.
constexpr int kDeepestComparedItem = 100;
// The most keys a mapping or set may be built or grown from in one step.
constexpr Py_ssize_t kMostKeys = 100'000;
// The bits of one digit of Python's whole numbers.
constexpr int kDigitBits = 30;

constexpr const char* kSortTooLarge =
    "The template's `{}` would sort keys holding more than {} characters of text or 30-bit digits of whole "
    "numbers (or lists nested more than {} deep), more than a template may sort in one step";
constexpr const char* kScanTooLarge =
    "The template's `{}` would compare items holding more than {} characters of text or 30-bit digits of "
    "whole numbers (or lists nested more than {} deep), more than a template may compare in one step";
constexpr const char* kTooManyKeys =
    "The template's `{}` would build a mapping or set from more than {} keys, more than a template may in "
    "one step";

[[noreturn]] void refuse_sort(const char* step) {
    refuse(vellix::format(kSortTooLarge, step, kMostComparedText, kDeepestComparedItem));
}

[[noreturn]] void refuse_scan(const char* step) {
    refuse(vellix::format(kScanTooLarge, step, kMostComparedText, kDeepestComparedItem));
}

// The digits of the whole number `number` past its first (Python compares two numbers of the same size digit
// by digit).
Py_ssize_t digits_past_first(py::handle number) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    long bits = 0;
    if (overflow == 0)
        bits = std::bit_width(value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                        : static_cast<unsigned long long>(value));
    else
        bits = bit_length(number);
    return bits == 0 ? 0 : (bits - 1) / kDigitBits;
}

// Adds to `total` the text a comparison reads in `key`: the length of a text, the digits of a whole number
// past its first, one for a list or tuple and the text of what it holds. False, the count left unfinished,
// once `total` passes kMostComparedText or the key nests deeper than kDeepestComparedItem, so the count
// itself stays short.
bool count_compared_text(py::handle key, Py_ssize_t& total, int depth = 0) {
    if (PyUnicode_Check(key.ptr())) {
        total += PyUnicode_GET_LENGTH(key.ptr());
    } else if (PyBytes_Check(key.ptr()) || PyByteArray_Check(key.ptr())) {
        total += PyObject_Length(key.ptr());
    } else if (PyLong_Check(key.ptr())) {
        total += digits_past_first(key);
    } else if (PyList_Check(key.ptr()) || PyTuple_Check(key.ptr())) {
        if (depth >= kDeepestComparedItem) return false;
        total += 1;
        // A list is read by index: it may change under a key it holds.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(key.ptr()); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(key.ptr(), i));
            if (!count_compared_text(item, total, depth + 1)) return false;
        }
    }
    return total <= kMostComparedText;
}

// Whether the items of `items`, a list or tuple (or a mapping's values), hold at most kMostComparedText to
// compare.
bool within_scan_bound(py::handle items) {
    Py_ssize_t total = 0;
    if (PyDictValues_Check(items.ptr())) {
        for (py::handle item : items)
            if (!count_compared_text(item, total)) return false;
        return true;
    }
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(items.ptr(), i));
        if (!count_compared_text(item, total)) return false;
    }
    return true;
}

bool is_list_or_tuple(py::handle obj) {
    return PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr());
}

}  // namespace

void check_sort_keys(py::handle keys, const char* step) {
    Py_ssize_t total = 0;
    for (py::handle key : keys)
        if (!count_compared_text(key, total)) refuse_sort(step);
}

py::object counting_key(py::object key, const char* step) {
    auto total = std::make_shared<Py_ssize_t>(0);
    return py::cpp_function([key, total, step](py::object item) {
        py::object sort_key = key(item);
        if (!count_compared_text(sort_key, *total)) refuse_sort(step);
        return sort_key;
    });
}

namespace {

// A comparison of Jinja2's (`Operand.op`): the symbol it stands for, and Python's code of it (-1 for the
// two that look for an item).
struct Comparison {
    const char* name;
    const char* symbol;
    int code;
};

constexpr Comparison kComparisons[] = {
    {"eq", "==", Py_EQ}, {"ne", "!=", Py_NE},   {"lt", "<", Py_LT}, {"lteq", "<=", Py_LE},
    {"gt", ">", Py_GT},  {"gteq", ">=", Py_GE}, {"in", "in", -1},   {"notin", "not in", -1},
};

// Jinja2's tests that compare, by the comparison each makes.
constexpr std::pair<const char*, const char*> kComparingTests[] = {
    {"==", "eq"},          {"eq", "eq"},       {"equalto", "eq"}, {"!=", "ne"},   {"ne", "ne"}, {"<", "lt"},
    {"lt", "lt"},          {"lessthan", "lt"}, {"<=", "lteq"},    {"le", "lteq"}, {">", "gt"},  {"gt", "gt"},
    {"greaterthan", "gt"}, {">=", "gteq"},     {"ge", "gteq"},    {"in", "in"},
};

const Comparison& comparison(std::string_view name) {
    for (const Comparison& known : kComparisons)
        if (name == known.name) return known;
    vellix::raise<vellix::ValueError>("no comparison {!r}", std::string(name));
}

// `left <comparison> right`, as Python computes it; refused first when it would scan a list or tuple whose
// items hold more than kMostComparedText: the one `in` looks through, or the two lists or tuples compared
// item by item (the shorter count bounds the comparison; two lists of different lengths are unequal at once),
// or the values of two mappings.
py::object compare_once(const Comparison& comparison, py::handle left, py::handle right) {
    if (comparison.code < 0) {
        // `in` looks through a list, a tuple or a mapping's values item by item (a mapping, a set and a
        // mapping's keys or items by hash).
        const bool scanned = is_list_or_tuple(right) || PyDictValues_Check(right.ptr());
        if (scanned && !within_scan_bound(right)) refuse_scan(comparison.symbol);
        const int found = PySequence_Contains(right.ptr(), left.ptr());
        if (found < 0) throw py::error_already_set();
        return py::bool_((found == 1) == (comparison.name == std::string_view("in")));
    }
    const bool lists = PyList_Check(left.ptr()) && PyList_Check(right.ptr());
    const bool tuples = PyTuple_Check(left.ptr()) && PyTuple_Check(right.ptr());
    const bool unequal_at_once = lists && (comparison.code == Py_EQ || comparison.code == Py_NE) &&
                                 PyList_GET_SIZE(left.ptr()) != PyList_GET_SIZE(right.ptr());
    if ((lists || tuples) && !unequal_at_once && !within_scan_bound(left) && !within_scan_bound(right))
        refuse_scan(comparison.symbol);
    // Two mappings of the same length are equal when every value equals the other's under the same key.
    const bool mappings = PyDict_Check(left.ptr()) && PyDict_Check(right.ptr()) &&
                          (comparison.code == Py_EQ || comparison.code == Py_NE) &&
                          PyDict_GET_SIZE(left.ptr()) == PyDict_GET_SIZE(right.ptr());
    if (mappings && !within_scan_bound(left.attr("values")()) && !within_scan_bound(right.attr("values")()))
        refuse_scan(comparison.symbol);
    PyObject* result = PyObject_RichCompare(left.ptr(), right.ptr(), comparison.code);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// The methods of a list or tuple that scan it: refused when its items hold more than kMostComparedText.
void check_scanning_method(py::handle function) {
    py::object owner = py::getattr(function, "__self__", py::none());
    if (!is_list_or_tuple(owner)) return;
    py::object name = py::getattr(function, "__name__", py::none());
    for (const char* method : {"count", "index", "remove"})
        if (py::str(method).equal(name) && !within_scan_bound(owner)) refuse_scan(method);
}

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
            if (!count_compared_text(item[py::int_(by_key ? 0 : 1)], total)) refuse_sort("| dictsort");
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

// ---- filters that take long on one long word -----------------------------------------------------
//
// `| urlize` looks for the punctuation that ends each word (run of non-blanks) of its text with a search
// whose time grows with the square of the word's length, in one step: about 0.1 s for a word of 1,000
// characters, 0.4 s for 2,000, 1.5 s for 4,000 and 5 s for 8,000. A text holding a word longer than
// kLongestUrlizedWord is refused before the search runs.

constexpr Py_ssize_t kLongestUrlizedWord = 2'000;

constexpr const char* kWordTooLong =
    "The template's `| urlize` would search a word of more than {} characters, longer than a template may "
    "search in one step";

// The length of the longest run of non-blanks (as Python's `re` reads `\S`) of the text `text`.
Py_ssize_t longest_word(py::handle text) {
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    Py_ssize_t longest = 0;
    Py_ssize_t current = 0;
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(text.ptr()); ++i) {
        current = Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i)) ? 0 : current + 1;
        longest = std::max(longest, current);
    }
    return longest;
}

// `| urlize`: Jinja2's filter, refused for a text holding a word longer than kLongestUrlizedWord. A value
// that is no text is escaped here, once, as the filter would.
py::object bounded_urlize(py::object eval_context, py::object value, py::object trim_url_limit,
                          py::object nofollow, py::object target, py::object rel, py::object extra_schemes) {
    py::object text =
        PyUnicode_Check(value.ptr()) ? value : vellix::import_attr("markupsafe", "escape")(value);
    if (longest_word(text) > kLongestUrlizedWord) refuse(vellix::format(kWordTooLong, kLongestUrlizedWord));
    return jinja2("do_urlize")(eval_context, text, trim_url_limit, nofollow, target, rel, extra_schemes);
}

// `function` as a filter that Jinja2 hands what `pass` names (`pass_environment`, `pass_eval_context`): a
// partial of it carries Jinja2's mark.
py::object passed(Jinja2 pass, py::cpp_function function) {
    return jinja2(pass)(vellix::import_attr("functools", "partial")(function));
}

py::object with_environment(py::cpp_function function) {
    return passed("pass_environment", std::move(function));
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
    check_scanning_method(function);
    if (is_from_bytes(function))
        check_from_bytes(args, kwargs);
    else
        check_keys(function, args, kwargs);
}

py::object compare(py::object environment, py::object left, py::args rest) {
    // The operands after the first right one come as functions that compute them: Python's chain
    // `a < b in c` computes `c` only when `a < b` holds.
    py::object result = py::bool_(true);
    for (std::size_t i = 0; i + 1 < rest.size(); i += 2) {
        py::object right = i == 0 ? py::object(rest[i + 1]) : py::object(rest[i + 1]());
        result = compare_once(comparison(py::str(rest[i]).cast<std::string>()), left, right);
        if (!vellix::truthy(result)) return result;
        left = right;
    }
    return result;
}

void compile_compare(py::object self, py::object node, py::object frame) {
    // environment.compare(a, 'lt', b, 'in', lambda: c) for `a < b in c`
    self.attr("write")("environment.compare(");
    self.attr("visit")(node.attr("expr"), frame);
    bool first = true;
    for (py::handle operand : node.attr("ops")) {
        self.attr("write")(vellix::format(", {!r}, ", operand.attr("op")));
        if (!first) self.attr("write")("lambda: ");
        self.attr("visit")(operand.attr("expr"), frame);
        first = false;
    }
    self.attr("write")(")");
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
    filters["urlize"] =
        passed("pass_eval_context",
               py::cpp_function(&bounded_urlize, py::arg("eval_ctx"), py::arg("value"),
                                py::arg("trim_url_limit") = py::none(), py::arg("nofollow") = false,
                                py::arg("target") = py::none(), py::arg("rel") = py::none(),
                                py::arg("extra_schemes") = py::none()));
    py::object tests = environment.attr("tests");
    for (auto [test, name] : kComparingTests) {
        const Comparison& made = comparison(name);
        tests[test] = py::cpp_function(
            [&made](py::object value, py::object other) { return compare_once(made, value, other); },
            py::arg("value"), py::arg("other"));
    }
    filters["unique"] = with_environment(py::cpp_function(&bounded_unique, py::arg("environment"),
                                                          py::arg("value"), py::arg("case_sensitive") = false,
                                                          py::arg("attribute") = py::none()));
}

}  // namespace lantrel
