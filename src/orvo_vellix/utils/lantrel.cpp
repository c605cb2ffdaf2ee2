// Renders the report's sub-templates, Word through docxtpl and Markdown through Jinja2, and converts
// each result to the type of the template that includes it.
//
// Every template is rendered in Jinja2's sandbox, and text that came out of a rendering is never
// rendered again: values from data appear in the report exactly as they are, in both directions
// of conversion.
//
// A rendered Word sub-template becomes a `SubDocument`, a Word part of the report's Word output
// (vellix/package/word.hpp), which also converts between the two types.
#include "vellix/py.hpp"

#include "vellix/markdown.hpp"
#include "vellix/package/package.hpp"
#include "vellix/package/word.hpp"
#include "vellix/template_access.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr const char* kOpeningMarker = "```vega";
constexpr const char* kClosingMarker = "```";
// From an opening marker to the first closing fence after it: the block's own.
constexpr const char* kVegaBlockPattern = R"(```vega[\s\S]*?```)";
constexpr int kOpeningLength = 7;
constexpr int kClosingLength = 3;

constexpr const char* kRenderingFailed = "Exception occurred during rendering {}:\n{}";

using vellix::builtin;

bool ends_with(const py::str& text, const py::str& suffix) {
    return vellix::truthy(text.attr("endswith")(suffix));
}

// The text after the last ".", or the whole path when it holds none.
py::str type_text(py::handle file) {
    return py::str(file).attr("rsplit")(".", 1)[py::int_(-1)];
}

// ---- the template sandbox ------------------------------------------------------------------------

namespace access = vellix::template_access;

// The configuration, which declares the members templates may read.
bool is_config(py::handle obj) {
    return access::declares(py::type::of(obj), access::kSettings);
}

// Whether templates call no member of the class `cls`: the configuration and what it holds (converter,
// storage connectors, main templates), which declare it, and Word templates and rendered Word
// sub-documents (which save files).
bool is_closed_class(py::handle cls) {
    if (access::declares(cls, access::kClosed) || access::declares(cls, access::kSettings)) return true;
    py::module_ m = vellix::import(vellix::modules::lantrel);
    if (!py::hasattr(m, "_IO_TYPES"))
        m.attr("_IO_TYPES") =
            py::make_tuple(vellix::import_attr("docxtpl", "DocxTemplate"), m.attr("SubDocument"));
    return vellix::truthy(builtin("issubclass")(cls, m.attr("_IO_TYPES")));
}

// Whether a template may read `attr` of `obj`: never a dunder member nor one of Jinja2's internal
// ones; a member with one leading underscore only on the package's own section objects; of the
// configuration only its settings and run facts; nothing of a rendered Word sub-document (templates
// place it whole). Anything else (third-party objects, the storage objects) keeps its underscored
// members, and what they lead to, out of reach.
bool is_safe_attribute(py::object self, py::object obj, py::object attr, py::object value) {
    py::str name(attr);
    if (vellix::truthy(name.attr("startswith")("__"))) return false;
    if (vellix::truthy(name.attr("startswith")("_")) && !access::declares(py::type::of(obj), access::kOwn))
        return false;
    if (is_config(obj) && !vellix::truthy(py::type::of(obj).attr(access::kReadable)(attr))) return false;
    if (py::isinstance(obj, vellix::late(vellix::modules::lantrel, "SubDocument"))) return false;
    return !vellix::truthy(vellix::import_attr("jinja2.sandbox", "is_internal_attribute")(obj, attr));
}

// A setting's list or mapping as templates see it: a tuple or a read-only mapping.
py::object read_only(py::object obj, py::object value) {
    if (!is_config(obj)) return value;
    if (py::isinstance<py::list>(value)) return py::tuple(value);
    if (py::isinstance<py::dict>(value)) return vellix::import_attr("types", "MappingProxyType")(value);
    return value;
}

// Modules whose functions and classes templates may call: Python's value types and Jinja2's own helpers
// (loops, macros, namespaces).
constexpr const char* kCallableModules[] = {"builtins", "jinja2", "markupsafe", "collections"};

bool in_callable_module(py::handle module) {
    if (!py::isinstance<py::str>(module)) return false;
    std::string name = py::str(module);
    for (std::string_view root : kCallableModules)
        if (name == root || (name.size() > root.size() && name.compare(0, root.size(), root) == 0 &&
                             name[root.size()] == '.'))
            return true;
    return false;
}

// Whether `cls` is (or derives from) one of this package's classes.
bool is_own_class(py::handle cls) {
    for (py::handle base : cls.attr("__mro__"))
        if (vellix::truthy(py::str(base.attr("__module__")).attr("startswith")("orvo_vellix."))) return true;
    return false;
}

// The class that defines `name` for instances of `cls`, or None.
py::object defining_class(py::handle cls, py::handle name) {
    for (py::handle base : cls.attr("__mro__"))
        if (base.attr("__dict__").contains(name)) return py::reinterpret_borrow<py::object>(base);
    return py::none();
}

// Whether `cls` or a base of it lists the method `name` as one templates may call.
bool listed_callable(py::handle cls, py::handle name) {
    for (py::handle base : cls.attr("__mro__")) {
        py::object listed = base.attr("__dict__").attr("get")(access::kCallable);
        if (py::isinstance<py::tuple>(listed) && listed.contains(name)) return true;
    }
    return false;
}

// Whether a template may call `obj`. Templates compute nothing outside the report: they call the
// methods of Python's values (texts, lists, mappings), Jinja2's helpers, and of the package's own
// objects only the methods their class lists (`template_access::kCallable`: what the report's templates
// may read or call), never another one whose name starts with an underscore. Nothing of the configuration,
// its converter or storage, a sub-document, a package function or class, or a third-party object (a frame, a
// model, the cluster client) is callable: those may write files, read them or reach the network.
bool is_safe_callable(py::object self, py::object obj) {
    py::object base = vellix::import_attr("jinja2.sandbox", "SandboxedEnvironment");
    if (!vellix::truthy(base.attr("is_safe_callable")(self, obj))) return false;
    // The sandbox's own wrapper of `str.format` stands for the method it wraps.
    if (vellix::truthy(vellix::import_attr("inspect", "isfunction")(obj))) {
        py::object wrapped = py::getattr(obj, "__wrapped__", py::none());
        if (!wrapped.is_none() && !wrapped.is(obj)) return is_safe_callable(self, wrapped);
    }
    if (PyType_Check(obj.ptr()))
        return !is_own_class(obj) && in_callable_module(py::getattr(obj, "__module__", py::none()));
    py::object owner = py::getattr(obj, "__self__", py::none());
    const bool bound = !owner.is_none() &&
                       !py::isinstance(owner, vellix::import_attr("types", "ModuleType")) &&
                       !py::str(py::type::of(owner).attr("__module__")).equal(py::str("pybind11_builtins"));
    if (!bound) {
        // A function, or an object called as one (a macro, a loop).
        if (vellix::truthy(vellix::import_attr("inspect", "isroutine")(obj)))
            return in_callable_module(py::getattr(obj, "__module__", py::none()));
        owner = obj;
    }
    // A method bound to a class (a class method) belongs to that class.
    py::object cls = PyType_Check(owner.ptr()) ? owner : py::object(py::type::of(owner));
    if (is_closed_class(cls)) return false;
    py::object name = py::str("__call__");
    if (bound) {
        name = py::getattr(obj, "__name__", py::none());
        if (!py::isinstance<py::str>(name) || vellix::truthy(name.attr("startswith")("__"))) return false;
        if (is_own_class(cls) && listed_callable(cls, name)) return true;
        if (vellix::truthy(name.attr("startswith")("_"))) return false;
    }
    // What is left are the methods of Python's values, also those a package class inherits from one
    // (a rendered section is a text).
    py::object definer = defining_class(cls, name);
    if (definer.is_none()) definer = cls;
    return !is_own_class(definer) && in_callable_module(definer.attr("__module__"));
}

// A static method that the object's class lists for templates, as a method bound to the object: the
// sandbox judges a call by the object its method is bound to, and a static method is bound to none.
py::object as_listed_method(py::handle obj, py::handle attribute, py::object value) {
    if (!py::isinstance<py::str>(attribute) || PyType_Check(obj.ptr())) return value;
    py::object cls = py::type::of(obj);
    if (!is_own_class(cls) || !listed_callable(cls, attribute)) return value;
    py::object definer = defining_class(cls, attribute);
    if (definer.is_none() ||
        !py::isinstance(definer.attr("__dict__")[attribute], vellix::builtin("staticmethod")))
        return value;
    std::string name = py::str(attribute);
    py::cpp_function call(
        [value](py::object, py::args args, py::kwargs kwargs) { return value(*args, **kwargs); },
        py::name(name.c_str()));
    return vellix::import_attr("types", "MethodType")(call, obj);
}

py::object sandbox_getattr(py::object self, py::object obj, py::object attribute) {
    py::object base = vellix::import_attr("jinja2.sandbox", "SandboxedEnvironment");
    return read_only(obj, as_listed_method(obj, attribute, base.attr("getattr")(self, obj, attribute)));
}

py::object sandbox_getitem(py::object self, py::object obj, py::object argument) {
    py::object base = vellix::import_attr("jinja2.sandbox", "SandboxedEnvironment");
    return read_only(obj, as_listed_method(obj, argument, base.attr("getitem")(self, obj, argument)));
}

// Jinja2's file loader, which refuses a template whose path, links resolved, lies outside the folder
// it was found in: a link in the template folder never brings in a file from elsewhere.
py::object folder_template_source(py::object self, py::object environment, py::object name) {
    py::object pieces = vellix::import_attr("jinja2.loaders", "split_template_path")(name);
    py::object join = vellix::import_attr("posixpath", "join");
    for (py::handle folder : self.attr("searchpath")) {
        py::object file = join(folder, *pieces);
        if (!vellix::truthy(vellix::os_path("isfile")(file))) continue;
        py::object real_folder = vellix::os_path("realpath")(folder);
        py::object real_file = vellix::os_path("realpath")(file);
        py::object common = vellix::os_path("commonpath")(py::make_tuple(real_folder, real_file));
        if (!common.equal(real_folder))
            vellix::raise_object(vellix::import_attr("jinja2", "TemplateNotFound"),
                                 vellix::format("{!r} lies outside the template folder {!r}", name, folder));
        break;
    }
    return vellix::import_attr("jinja2", "FileSystemLoader").attr("get_source")(self, environment, name);
}

py::object template_loader(py::object folder) {
    py::module_ m = vellix::import(vellix::modules::lantrel);
    if (!py::hasattr(m, "FolderLoader")) {
        vellix::Class cls(m, "FolderLoader",
                          py::make_tuple(vellix::import_attr("jinja2", "FileSystemLoader")),
                          "Loads templates from one folder, never through a link out of it.");
        cls.def(
            "get_source", &folder_template_source, py::arg("environment"), py::arg("template"),
            "The template's source, file name and up-to-date check; a link out of the folder is refused.");
    }
    return m.attr("FolderLoader")(folder);
}

// ---- the time a section's template may run ------------------------------------------------------
//
// A template that loops without end (nested loops of a hundred thousand rounds each, say) would hold
// the report forever. Each rendering of a sub-template gets kTemplateSeconds (the module attribute
// "TEMPLATE_SECONDS") of its template's own running: the time spent in the calls it makes to the
// report's objects (their computations, nested sections) is not counted. When it is used up, a watchdog
// thread raises `TemplateTimeLimit` in the rendering thread the next time that thread runs template
// code (also inside a filter or helper the template called, or while Jinja2 compiles the template), and
// the section ends with its error. Python delivers the error between two of its steps: one long
// operation in C runs to its end first, which is why the operators that make huge values in one step
// are bounded (below). The error derives from BaseException, so that no handler between the template
// and its rendering (Jinja2's, a nested section's) takes it for another failure.

constexpr double kTemplateSeconds = 300.0;
constexpr const char* kTemplateSecondsAttribute = "TEMPLATE_SECONDS";
constexpr const char* kTimedOut = "The template ran longer than {:g} seconds; a loop in it may never end";
// A rendering thread that was asked to stop and did not is asked again after this long.
constexpr std::chrono::milliseconds kAskAgain{1000};
// How soon the watchdog looks again when the thread is not running template code.
constexpr std::chrono::milliseconds kLookAgain{10};

using Clock = std::chrono::steady_clock;

struct TemplateBudget {
    double limit;
    // The Python frame the rendering was started from: the template frames below it belong to the
    // renderings further out. It lives as long as the rendering, which runs inside it.
    PyObject* boundary = nullptr;
    double spent = 0;
    Clock::time_point since = Clock::now();
    int paused = 0;
    bool asked = false;
    Clock::time_point asked_at{};
};

// The budgets of the renderings in progress on one thread (innermost last), and their watchdog.
struct TemplateClock {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<TemplateBudget> budgets;
    bool stop = false;
    unsigned long thread_id = PyThread_get_thread_ident();
    std::thread watchdog;
};

thread_local TemplateClock* current_clock = nullptr;

double seconds_since(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Whether the thread `thread_id` is running its innermost rendering's template code: above `boundary`
// on its stack lies a frame of a template of the report's sandbox (what the template calls runs above
// it), or of Jinja2 compiling a template (which computes constant expressions and their filters).
bool runs_template_code(unsigned long thread_id, PyObject* boundary) {
    py::module_ m = vellix::import(vellix::modules::lantrel);
    if (!py::hasattr(m, "ReportSandbox")) return false;
    py::object sandbox = m.attr("ReportSandbox");
    py::object compiling = vellix::import_attr("jinja2", "Environment").attr("compile").attr("__code__");
    py::object frame = vellix::import_attr("sys", "_current_frames")().attr("get")(py::int_(thread_id));
    for (; !frame.is_none() && frame.ptr() != boundary; frame = frame.attr("f_back")) {
        if (frame.attr("f_code").ptr() == compiling.ptr() ||
            py::isinstance(frame.attr("f_globals").attr("get")("environment"), sandbox))
            return true;
    }
    return false;
}

void watch(TemplateClock* clock) {
    std::unique_lock lock(clock->mutex);
    while (!clock->stop) {
        if (clock->budgets.empty() || clock->budgets.back().paused > 0) {
            clock->wake.wait(lock);
            continue;
        }
        TemplateBudget& top = clock->budgets.back();
        if (top.asked && Clock::now() - top.asked_at < kAskAgain) {
            clock->wake.wait_for(lock, kAskAgain);
            continue;
        }
        const double left = top.limit - top.spent - seconds_since(top.since);
        if (left > 0) {
            clock->wake.wait_for(lock, std::chrono::duration<double>(left));
            continue;
        }
        // The interpreter is entered without the clock's lock held: the rendering thread takes the lock
        // while it holds the interpreter.
        lock.unlock();
        bool asked = false;
        try {
            py::gil_scoped_acquire gil;
            std::lock_guard again(clock->mutex);
            if (!clock->stop && !clock->budgets.empty()) {
                TemplateBudget& budget = clock->budgets.back();
                if (budget.paused == 0 && budget.limit - budget.spent - seconds_since(budget.since) <= 0 &&
                    runs_template_code(clock->thread_id, budget.boundary)) {
                    py::object error = vellix::late(vellix::modules::lantrel, "TemplateTimeLimit");
                    PyThreadState_SetAsyncExc(clock->thread_id, error.ptr());
                    budget.asked = true;
                    budget.asked_at = Clock::now();
                    asked = true;
                }
            }
        } catch (...) {
            // Nothing the watchdog meets may end the process; it looks again.
        }
        lock.lock();
        if (!asked && !clock->stop) clock->wake.wait_for(lock, kLookAgain);
    }
}

// The time of the innermost rendering stands still while the template waits for a call to the report's
// own objects.
class PausedClock {
  public:
    PausedClock() : clock_(current_clock) {
        if (clock_ == nullptr) return;
        std::lock_guard lock(clock_->mutex);
        if (clock_->budgets.empty()) {
            clock_ = nullptr;
            return;
        }
        index_ = clock_->budgets.size() - 1;
        TemplateBudget& budget = clock_->budgets[index_];
        if (budget.paused++ == 0) budget.spent += seconds_since(budget.since);
    }
    ~PausedClock() {
        if (clock_ == nullptr) return;
        {
            std::lock_guard lock(clock_->mutex);
            TemplateBudget& budget = clock_->budgets[index_];
            if (--budget.paused == 0) budget.since = Clock::now();
        }
        clock_->wake.notify_all();
    }
    PausedClock(const PausedClock&) = delete;
    PausedClock& operator=(const PausedClock&) = delete;

  private:
    TemplateClock* clock_;
    std::size_t index_ = 0;
};

// `body()` within the template time limit: a body that runs out of time raises TimeoutError.
template <typename Body>
py::object within_time_limit(Body&& body) {
    const double limit =
        py::float_(vellix::late(vellix::modules::lantrel, kTemplateSecondsAttribute)).cast<double>();
    const bool outermost = current_clock == nullptr;
    if (outermost) {
        current_clock = new TemplateClock();
        current_clock->watchdog = std::thread(watch, current_clock);
    }
    TemplateClock* clock = current_clock;
    {
        std::lock_guard lock(clock->mutex);
        clock->budgets.push_back(TemplateBudget{limit, reinterpret_cast<PyObject*>(PyEval_GetFrame())});
    }
    clock->wake.notify_all();
    bool asked = false;
    auto end = [&] {
        {
            std::lock_guard lock(clock->mutex);
            asked = clock->budgets.back().asked;
            clock->budgets.pop_back();
            if (outermost) clock->stop = true;
        }
        // A request the thread has not met yet is withdrawn: the rendering ended without it.
        if (asked) PyThreadState_SetAsyncExc(clock->thread_id, nullptr);
        clock->wake.notify_all();
        if (outermost) {
            {
                py::gil_scoped_release release;
                clock->watchdog.join();
            }
            delete clock;
            current_clock = nullptr;
        }
    };
    try {
        return vellix::finally(body, end);
    } catch (py::error_already_set& e) {
        if (!asked || !e.matches(vellix::late(vellix::modules::lantrel, "TemplateTimeLimit"))) throw;
    }
    vellix::raise_object(builtin("TimeoutError"), vellix::format(kTimedOut, limit));
}

// ---- operators that make large values in one step ------------------------------------------------
//
// The time limit cannot stop one operation in C: a power of a whole number or a text repeated a billion
// times runs to its end, taking minutes or all the memory. The sandbox computes `*` and `**` itself and
// refuses one whose result would be larger than any report needs, before it is made. Jinja2 computes
// these operators only when the template runs, never while it compiles.

// The most items (characters of a text) `*` may repeat a text or sequence to.
constexpr Py_ssize_t kMostRepeatedItems = 10'000'000;
// The most bits a whole number made by `*` or `**` may have (about 30,000 decimal digits; a number of
// this size takes a few milliseconds).
constexpr long kMostNumberBits = 100'000;

constexpr const char* kTooManyItems =
    "The template's `*` would repeat a text or sequence to {} items; a template may make at most {} in one "
    "step";
constexpr const char* kNumberTooLarge =
    "The template's `{}` would make a whole number of more than {} bits, larger than a template may make in "
    "one step";

[[noreturn]] void refuse_operation(py::str message) {
    vellix::raise_object(vellix::import_attr("jinja2.exceptions", "SecurityError"), message);
}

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
        refuse_operation(
            vellix::format(kTooManyItems, py::int_(length) * py::int_(count), kMostRepeatedItems));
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

// A binary operator the sandbox computes itself (`intercepted_binops`).
py::object sandbox_call_binop(py::object self, py::object context, py::str operation, py::object left,
                              py::object right) {
    const std::string name = operation;
    if (name == "*") {
        check_repetition(left, right);
        check_repetition(right, left);
    }
    if ((name == "*" || name == "**") &&
        result_bits(name, left, right) > static_cast<double>(kMostNumberBits))
        refuse_operation(vellix::format(kNumberTooLarge, operation, kMostNumberBits));
    py::object base = vellix::import_attr("jinja2.sandbox", "SandboxedEnvironment");
    return base.attr("call_binop")(self, context, operation, left, right);
}

// A call from a template. In a Markdown template, what a macro or a block gives back is Markdown the
// template made: it is placed as it is.
py::object sandbox_call(py::object self, py::object context, py::object obj, py::args args,
                        py::kwargs kwargs) {
    py::object base = vellix::import_attr("jinja2.sandbox", "SandboxedEnvironment");
    py::object owner = py::getattr(obj, "__self__", obj);
    py::object result;
    if (!py::isinstance(owner, vellix::import_attr("types", "ModuleType")) &&
        is_own_class(py::type::of(owner))) {
        PausedClock paused;
        result = base.attr("call")(self, context, obj, *args, **kwargs);
    } else {
        result = base.attr("call")(self, context, obj, *args, **kwargs);
    }
    if (!vellix::truthy(py::getattr(self, "markdown", py::bool_(false))) ||
        !py::isinstance<py::str>(result) ||
        py::isinstance(result, vellix::import_attr("markupsafe", "Markup")))
        return result;
    py::tuple template_made = py::make_tuple(vellix::import_attr("jinja2.runtime", "Macro"),
                                             vellix::import_attr("jinja2.runtime", "BlockReference"));
    if (!py::isinstance(obj, template_made) && !py::isinstance(owner, template_made)) return result;
    return vellix::late(vellix::modules::utils, "MarkdownText")(result);
}

// ---- values in Markdown templates ---------------------------------------------------------------
//
// A Markdown template prints a value from the data where it stands only once the whole text is
// rendered: until then a placeholder holds its place (U+E000, a random number of the environment, ":",
// the value's index, U+E001), and `vellix::place_values` then writes each value for the place it
// landed in (running text, a code span or fence, a vega chart block).

constexpr const char* kPlaceOpen = "\xee\x80\x80";
constexpr const char* kPlaceClose = "\xee\x80\x81";

std::string placeholder_open(py::object environment) {
    return std::string(kPlaceOpen) + py::str(environment.attr("_placing_key")).cast<std::string>() + ":";
}

// What a Markdown template prints for a value: template values, Markdown made by the report or the
// template, and what Jinja prints itself as they are; anything else a placeholder.
py::object place_markdown(py::object self, py::object value) {
    if (vellix::truthy(vellix::late(vellix::modules::utils, "places_as_is")(value))) return value;
    py::list placed = self.attr("_placed");
    placed.append(py::make_tuple(py::str(value),
                                 py::isinstance(value, vellix::late(vellix::modules::lantrel, "JsonText"))));
    return py::str(placeholder_open(self) + std::to_string(py::len(placed) - 1) + kPlaceClose);
}

// The rendered text of a Markdown template with each value written for where it stands.
py::str place_rendered(py::object environment, py::object rendered) {
    std::vector<vellix::PlacedValue> values;
    for (py::handle item : environment.attr("_placed"))
        values.push_back({vellix::utf8_text(item[py::int_(0)]), vellix::truthy(item[py::int_(1)])});
    const std::string text =
        vellix::place_values(vellix::utf8_text(rendered), placeholder_open(environment), kPlaceClose, values);
    return py::str(text.data(), text.size());
}

// `| safe`: the value's text placed as Markdown.
py::object markdown_safe(py::object self, py::object value) {
    if (vellix::truthy(vellix::late(vellix::modules::utils, "places_as_is")(value))) return value;
    return vellix::late(vellix::modules::utils, "MarkdownText")(py::str(value));
}

// `| e`, `| escape`: every value from the data is already printed as its literal text.
py::object markdown_escape(py::object self, py::object value) {
    return value;
}

// `| forceescape`: the text of any value, Markdown made by the report included, as its literal text.
py::object markdown_forceescape(py::object self, py::object value) {
    // str(value): an exact text, never the Markdown subclass.
    return builtin("str")(value);
}

// `| tojson`: JSON as Jinja2 writes it, placed as JSON in a chart block and as literal text elsewhere.
py::object markdown_tojson(py::object self, py::object value, py::object indent) {
    py::dict options(self.attr("policies")["json.dumps_kwargs"]);
    if (!indent.is_none()) options["indent"] = indent;
    py::object json = vellix::import_attr("jinja2.utils", "htmlsafe_json_dumps")(
        value, "dumps"_a = self.attr("policies")["json.dumps_function"], **options);
    return vellix::late(vellix::modules::lantrel, "JsonText")(py::str(json));
}

// A template of the Markdown environment: its rendering places the values it printed.
py::str render_markdown_template(py::object self, py::args args, py::kwargs kwargs) {
    py::object rendered = vellix::import_attr("jinja2", "Template").attr("render")(self, *args, **kwargs);
    return place_rendered(self.attr("environment"), rendered);
}

// A Jinja2 sandbox in which templates may read the single-underscore members of the sections, but
// never dunder members, and may call only what `is_safe_callable` allows.
py::object sandboxed_environment(py::kwargs kwargs) {
    py::module_ m = vellix::import(vellix::modules::lantrel);
    if (!py::hasattr(m, "ReportSandbox")) {
        py::object base = vellix::import_attr("jinja2.sandbox", "SandboxedEnvironment");
        py::dict ns;
        ns["intercepted_binops"] = py::frozenset(py::make_tuple("*", "**"));
        vellix::Class cls(m, "ReportSandbox", py::make_tuple(base),
                          "Sandboxed Jinja2 environment of the report.", ns);
        cls.def("is_safe_attribute", &is_safe_attribute, py::arg("obj"), py::arg("attr"), py::arg("value"),
                "Whether a template may read this member: never a dunder, an underscored one only of the "
                "package's sections, of the configuration only its settings and run facts.")
            .def("is_safe_callable", &is_safe_callable, py::arg("obj"), "Whether a template may call this.")
            .def("getattr", &sandbox_getattr, py::arg("obj"), py::arg("attribute"),
                 "A member read by a template; a setting's list or mapping comes back read-only.")
            .def("getitem", &sandbox_getitem, py::arg("obj"), py::arg("argument"),
                 "An item read by a template; a setting's list or mapping comes back read-only.")
            .def("call_binop", &sandbox_call_binop, py::arg("context"), py::arg("operator"), py::arg("left"),
                 py::arg("right"),
                 "`*` and `**` of a template; one that would make a value too large is refused.")
            .def("call", &sandbox_call, py::arg("context"), py::arg("obj"),
                 "A call from a template; Markdown a macro or block gives back is placed as it is.")
            .def(
                "place_markdown", &place_markdown, py::arg("value"),
                "What a Markdown template prints for a value: data as a placeholder until the text is known.")
            .def("markdown_safe", &markdown_safe, py::arg("value"),
                 "`| safe` in Markdown: the text placed as Markdown.")
            .def("markdown_escape", &markdown_escape, py::arg("value"),
                 "`| e` in Markdown: the value, which is printed as its literal text anyway.")
            .def("markdown_forceescape", &markdown_forceescape, py::arg("value"),
                 "`| forceescape` in Markdown: the value's text, printed as literal text.")
            .def("markdown_tojson", &markdown_tojson, py::arg("value"), py::arg("indent") = py::none(),
                 "`| tojson` in Markdown: JSON, placed as it is only in a chart block.");
    }
    return m.attr("ReportSandbox")(**kwargs);
}

// The sandbox of a Markdown template in `folder`: includes come from that folder, and every value
// from the data is printed as the text it is, for where it stands.
py::object markdown_environment(py::object folder) {
    py::kwargs options;
    options["loader"] = template_loader(folder);
    py::object environment = sandboxed_environment(options);
    environment.attr("markdown") = py::bool_(true);
    environment.attr("_placed") = py::list();
    environment.attr("_placing_key") =
        py::str(vellix::import_attr("secrets", "randbelow")(py::int_(1000000000000000000LL)));
    environment.attr("finalize") = environment.attr("place_markdown");
    environment.attr("template_class") = vellix::late(vellix::modules::lantrel, "MarkdownJinjaTemplate");
    py::object filters = environment.attr("filters");
    filters["safe"] = environment.attr("markdown_safe");
    filters["e"] = environment.attr("markdown_escape");
    filters["escape"] = environment.attr("markdown_escape");
    filters["forceescape"] = environment.attr("markdown_forceescape");
    filters["tojson"] = environment.attr("markdown_tojson");
    return environment;
}

// ---- rendering -----------------------------------------------------------------------------------

py::list parse_vega_charts(py::str text) {
    py::list blocks;
    if (!text.contains(kOpeningMarker)) return blocks;
    py::object findall = vellix::import_attr("re", "findall");
    py::str from_first =
        text[py::slice(py::int_(text.attr("index")(kOpeningMarker)), py::none(), py::none())];
    for (py::handle piece : from_first.attr("split")(kOpeningMarker)) {
        py::object candidate = py::str(kOpeningMarker) + py::reinterpret_borrow<py::object>(piece);
        for (py::handle block : findall(kVegaBlockPattern, candidate)) blocks.append(block);
    }
    return blocks;
}

py::str render_vega(py::str text, py::object config) {
    py::object vega_to_template_var = vellix::late(vellix::modules::utils, "vega_to_template_var");
    for (py::handle item : vellix::late(vellix::modules::lantrel, "parse_vega_charts")(text)) {
        py::str block = py::reinterpret_borrow<py::str>(item);
        const auto length = static_cast<long>(py::len(block));
        if (length < kOpeningLength || !vellix::truthy(block.attr("startswith")(kOpeningMarker)))
            vellix::raise<vellix::AssertionError>("vega charts should start with: ```vega");
        if (length < kOpeningLength + kClosingLength ||
            !vellix::truthy(block.attr("endswith")(kClosingMarker)))
            vellix::raise<vellix::AssertionError>("vega charts should end with: ```");
        py::object chart_content = block[py::slice(kOpeningLength, length - kClosingLength, 1)];
        py::object encoded = vega_to_template_var(config, chart_content);
        text = text.attr("replace")(block, encoded, 1);
    }
    return text;
}

py::object render_docx(py::object file, py::object context, py::object config) {
    py::object tpl = vellix::import_attr("docxtpl", "DocxTemplate")(file);
    tpl.attr("init_docx")();
    py::object document = tpl.attr("docx");
    vellix::word::take_own_relationships(document);
    py::list includers = vellix::late(vellix::modules::lantrel, vellix::word::kWordIncluders);
    includers.append(tpl);
    vellix::finally(
        [&] {
            tpl.attr("render")(context, "jinja_env"_a = sandboxed_environment(py::kwargs()),
                               "autoescape"_a = true);
        },
        [&] { includers.attr("pop")(); });
    return vellix::word::part_of(tpl.attr("docx"), config);
}

py::str render_md(py::object file, py::object context, py::object config) {
    py::object environment = markdown_environment(vellix::os_path("dirname")(file));
    py::str rendered =
        environment.attr("get_template")(vellix::os_path("basename")(file)).attr("render")(context);
    return vellix::late(vellix::modules::lantrel, "render_vega")(rendered, config);
}

py::object render_any(py::object file, py::object context, py::object config) {
    py::str path(file);
    if (ends_with(path, vellix::output_type("DOC")))
        return vellix::late(vellix::modules::lantrel, "render_docx")(file, context, config);
    if (ends_with(path, vellix::output_type("MD")))
        return vellix::late(vellix::modules::lantrel, "render_md")(file, context, config);
    vellix::raise<vellix::ValueError>("Unsupported extension {}", type_text(file));
}

// ---- conversion ----------------------------------------------------------------------------------

py::object md_to_docx(py::object template_, py::object context, py::object config, py::object logger) {
    return vellix::word::from_markdown(template_, config, logger);
}

py::str docx_to_md(py::object template_, py::object context, py::object config) {
    // The converted text is taken as it is (no second template pass); only its charts are replaced.
    return vellix::late(vellix::modules::lantrel, "render_vega")(vellix::word::to_markdown(template_, config),
                                                                 config);
}

py::object convert_if_needed(py::object template_, py::object context, py::object config, py::object logger) {
    py::list last_two =
        config.attr("current_template_types")[py::slice(py::int_(-2), py::none(), py::none())];
    if (py::len(last_two) != 2)
        vellix::raise<vellix::ValueError>("not enough values to unpack (expected 2, got {})",
                                          py::len(last_two));
    py::object previous_type = last_two[0];
    py::object new_type = last_two[1];
    if (previous_type.equal(new_type)) return template_;
    if (previous_type.equal(vellix::output_type("DOC")))
        return vellix::late(vellix::modules::lantrel, "md_to_docx")(template_, context, config, logger);
    return vellix::late(vellix::modules::lantrel, "docx_to_md")(template_, context, config);
}

// The sub-template's path as a dotted name: below the sections folder when it lies there, path
// separators as periods. Never raises: the name only labels a failure being reported.
py::str dotted_name(py::object file, py::object config) {
    try {
        py::str path(file);
        py::str sep = vellix::import_attr("os", "sep");
        py::object root = py::getattr(config, "template_sections_path", py::none());
        if (py::isinstance<py::str>(root) && py::len(root) > 0 &&
            vellix::truthy(path.attr("startswith")(root))) {
            py::str rest = path[py::slice(py::int_(py::len(root)), py::none(), py::none())];
            if (vellix::truthy(root.attr("endswith")(sep)) || py::len(rest) == 0 ||
                vellix::truthy(rest.attr("startswith")(sep)))
                path = rest;
        }
        path = path.attr("replace")(sep, ".");
        if (vellix::truthy(path.attr("startswith")(".")))
            path = path[py::slice(py::int_(1), py::none(), py::none())];
        return path;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::repr(file);
    }
}

// Renders one sub-template and converts it to its includer's type. A failure is reported; it is
// raised again under `hard_asserts`, otherwise the section becomes "" and its dotted name is
// appended to `failures` when a list is given.
py::object render_template(py::object file, py::object context, py::object config, py::object logger,
                           py::object failures) {
    py::object stack = config.attr("current_template_types");
    stack.attr("append")(type_text(file));
    py::str name = dotted_name(file, config);
    auto message = [&](py::error_already_set& e) {
        return vellix::format(kRenderingFailed, name, py::str(e.value()));
    };
    return vellix::finally(
        [&] {
            return vellix::guarded(
                config, message,
                [&] {
                    py::object result = within_time_limit([&] {
                        return vellix::late(vellix::modules::lantrel, "render_any")(file, context, config);
                    });
                    return vellix::late(vellix::modules::lantrel, "convert_if_needed")(result, context,
                                                                                       config, logger);
                },
                py::str(""), vellix::FailureRecord{logger, failures, name});
        },
        [&] { stack.attr("pop")(); });
}

}  // namespace

PYBIND11_MODULE(lantrel, m) {
    m.doc() = "Rendering of Word and Markdown sub-templates and conversion between the two.";

    // The names the module relies on must import when it loads.
    vellix::import_attr("docxtpl", "DocxTemplate");
    vellix::import_attr("jinja2", "FileSystemLoader");
    vellix::late(vellix::modules::enums, "OutputType");
    for (const char* name :
         {"numbering_to_list", "vega_to_template_var", "handle_exception", "MarkdownText", "places_as_is"})
        vellix::late(vellix::modules::utils, name);

    m.attr(vellix::word::kWordIncluders) = py::list();
    m.attr(kTemplateSecondsAttribute) = py::float_(kTemplateSeconds);
    vellix::Class(m, "TemplateTimeLimit", py::make_tuple(builtin("BaseException")),
                  "Raised in a thread whose template has run out of time.");
    vellix::Class(m, "JsonText", py::make_tuple(builtin("str")),
                  "JSON a Markdown template made of a value: the JSON it is in a chart block, elsewhere its "
                  "literal text.");
    vellix::Class(m, "MarkdownJinjaTemplate", py::make_tuple(vellix::import_attr("jinja2", "Template")),
                  "A Jinja2 template of a Markdown report.")
        .def("render", &render_markdown_template,
             "The rendered text, each value written for where it stands.");

    m.def("sandboxed_environment", &sandboxed_environment,
          "A sandboxed Jinja2 environment in which templates may read single-underscore members.");
    m.def("markdown_environment", &markdown_environment, py::arg("folder"),
          "The sandbox of a Markdown template in `folder`: data printed as its literal text.");
    m.def("render_any", &render_any, py::arg("file"), py::arg("context"), py::arg("config"),
          "Render a sub-template as Word or Markdown by its path's ending.");
    m.def("render_docx", &render_docx, py::arg("file"), py::arg("context"), py::arg("config"),
          "Render a Word sub-template; the result is a SubDocument.");
    m.def("render_md", &render_md, py::arg("file"), py::arg("context"), py::arg("config"),
          "Render a Markdown sub-template; vega chart blocks are replaced.");
    m.def("parse_vega_charts", &parse_vega_charts, py::arg("text"),
          "The vega chart blocks of a text, in order.");
    m.def("render_vega", &render_vega, py::arg("text"), py::arg("config"),
          "Replace each vega chart block by its template value.");
    m.def("render_template", &render_template, py::arg("file"), py::arg("context"), py::arg("config"),
          py::arg("logger") = py::none(), py::arg("failures") = py::none(),
          "Render a sub-template and convert it to the type of the including template.");
    m.def("convert_if_needed", &convert_if_needed, py::arg("template"), py::arg("context"), py::arg("config"),
          py::arg("logger") = py::none(), "Convert a rendered sub-template to its includer's type.");
    m.def("md_to_docx", &md_to_docx, py::arg("template"), py::arg("context"), py::arg("config"),
          py::arg("logger") = py::none(), "Convert rendered Markdown to a Word sub-document.");
    m.def("docx_to_md", &docx_to_md, py::arg("template"), py::arg("context"), py::arg("config"),
          "Convert a Word sub-document to Markdown text.");

    vellix::word::define_sub_document(m);
}
