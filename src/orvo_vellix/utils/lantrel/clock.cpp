// The time a section's template may run.
//
// Templates are code written by the report's users; the limit ends their mistakes, such as a loop that
// never ends (nested loops of a hundred thousand rounds each, say), instead of letting them hold the
// report forever. Each rendering of a sub-template gets kTemplateSeconds (the module attribute
// "TEMPLATE_SECONDS") of its template's own running. The time spent in the calls it makes to the report's
// objects (a method called or a member read, whose computation may be long; nested sections, with all they
// run) is free up to twice the limit (kFreeCallsPerLimit), far more than the report's own sections spend;
// past that the calls' time counts against the limit too, so that a loop of calls ends like any other, at
// the latest after three times the limit. A nested section runs within its own limit and within what is
// left of every rendering it lies in, so that a section with all it nests ends within three times the
// limit. When a rendering's time is used up, a watchdog thread raises `TemplateTimeLimit` in the rendering
// thread the next time that thread runs template code (also inside a filter or helper the template called,
// or while Jinja2 compiles the template); a call into the report's objects runs to its end and the template
// stops when it returns. The rendering whose time ran out (the outermost, when several did) ends with its
// error; the renderings it nests end with it. Python delivers the error between two of its steps: one long
// operation in C runs to its end first, which is why the operators that make huge values in one step are
// bounded (bounds.cpp). The error derives from BaseException, so that no handler between the template and
// its rendering (Jinja2's, a nested section's) takes it for another failure.
//
// The main template gets the same limit for its own running and for its calls into the report's objects.
// The sections it renders are each timed on their own and are not its time: neither their rendering nor
// their conversion to its type, nor anything else the call into the report's objects that renders one
// does, so that a report whose sections take long is never ended for it. A section that runs out of time
// fails on its own and the report goes on; but once the sections the main template rendered ran out of
// time for twice the limit in all (kOutOfTimeSectionsPerLimit), every section it renders after them fails
// at once, and those quick failures are its calls, so a loop of sections that never end comes to the main
// template's own end instead of rendering them forever.

#include "lantrel.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lantrel {

namespace {

using vellix::builtin;

constexpr double kTemplateSeconds = 300.0;
// The seconds of calls into the report's objects that a rendering makes free of its limit, per second of
// the limit.
constexpr double kFreeCallsPerLimit = 2.0;
constexpr const char* kTimedOut = "The template ran longer than {:g} seconds; a loop in it may never end";
constexpr const char* kTimeUsed =
    "Template {} ran {:.3f} s of its own and {:.3f} s in calls into the report's objects (limit {:g} s, "
    "calls "
    "free for {:g} s)";
// The seconds, per second of the limit, that the sections of the main template may run out of time in all
// before it renders no more.
constexpr double kOutOfTimeSectionsPerLimit = 2.0;
constexpr const char* kSectionsOutOfTime =
    "The sections of the main template ran out of time for {:.1f} seconds in all; no more sections are "
    "rendered";
constexpr const char* kSectionsTime = "; the sections it rendered ran {:.3f} s, {:.3f} s of them out of time";
// A rendering thread that was asked to stop and did not is asked again after this long.
constexpr std::chrono::milliseconds kAskAgain{1000};
// How soon the watchdog looks again when the thread is not running template code.
constexpr std::chrono::milliseconds kLookAgain{10};

}  // namespace

using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// One rendering's time.
struct TemplateBudget {
    double limit;
    // The Python frame the rendering was started from: the template frames below it belong to the
    // renderings further out. It lives as long as the rendering, which runs inside it.
    PyObject* boundary = nullptr;
    // The seconds of calls into the report's objects that do not count against the limit.
    double free_calls;
    // The template's own seconds and the seconds of its calls into the report's objects, each up to
    // `since`: the start of the stretch of own running, or of the call in progress while `paused`.
    double own = 0;
    double calls = 0;
    Clock::time_point since = Clock::now();
    int paused = 0;
    // Whether the sections this rendering starts are not its time (the main template's), and whether one is
    // running, or the call into the report's objects that renders it: the rendering's time stands still
    // meanwhile.
    bool sections_free = false;
    bool held = false;
    // The calls' seconds when the call into the report's objects in progress began, and whether it rendered
    // a section: all of that call is the section's time, none of the rendering's.
    double calls_before_call = 0;
    bool section_in_call = false;
    // The seconds of the sections the rendering started, and of those of them that ran out of time.
    double sections = 0;
    double sections_out_of_time = 0;
    bool asked = false;
    Clock::time_point asked_at{};

    // The seconds since `since` that count for the rendering.
    double stretch() const { return held ? 0.0 : seconds_since(since); }

    // The seconds counted against the limit: the template's own, and its calls' past the free share.
    double used() const {
        const double now = stretch();
        const double own_now = own + (paused == 0 ? now : 0.0);
        const double calls_now = calls + (paused > 0 ? now : 0.0);
        return own_now + std::max(0.0, calls_now - free_calls);
    }

    // Adds the stretch up to now to the template's own time or its calls' time, and starts a new one.
    void count_stretch() {
        (paused == 0 ? own : calls) += stretch();
        since = Clock::now();
    }
};

// The outermost of `budgets` (up to `count` of them, from the outermost) whose time is used up, or `count`
// when none is.
static std::size_t used_up(const std::vector<TemplateBudget>& budgets, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (budgets[i].used() >= budgets[i].limit) return i;
    return count;
}

// The seconds until one of `budgets` may have used up its time.
static double seconds_left(const std::vector<TemplateBudget>& budgets) {
    double left = HUGE_VAL;
    for (const TemplateBudget& budget : budgets) left = std::min(left, budget.limit - budget.used());
    return left;
}

// The budgets of the renderings in progress on one thread (innermost last), and their watchdog.
struct TemplateClock {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<TemplateBudget> budgets;
    bool stop = false;
    unsigned long thread_id = PyThread_get_thread_ident();
    std::thread watchdog;
};

namespace {

thread_local TemplateClock* current_clock = nullptr;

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
        const std::size_t count = clock->budgets.size();
        const std::size_t index = used_up(clock->budgets, count);
        if (index == count) {
            clock->wake.wait_for(lock, std::chrono::duration<double>(seconds_left(clock->budgets)));
            continue;
        }
        const TemplateBudget& out_of_time = clock->budgets[index];
        if (out_of_time.asked && Clock::now() - out_of_time.asked_at < kAskAgain) {
            clock->wake.wait_for(lock, kAskAgain);
            continue;
        }
        // The interpreter is entered without the clock's lock held: the rendering thread takes the lock
        // while it holds the interpreter.
        lock.unlock();
        bool asked = false;
        try {
            py::gil_scoped_acquire gil;
            std::lock_guard again(clock->mutex);
            std::vector<TemplateBudget>& budgets = clock->budgets;
            if (!clock->stop && !budgets.empty() && budgets.back().paused == 0) {
                // The innermost rendering runs; the error it raises ends the renderings out to the one whose
                // time is used up.
                const std::size_t ending = used_up(budgets, budgets.size());
                if (ending < budgets.size() &&
                    runs_template_code(clock->thread_id, budgets.back().boundary)) {
                    py::object error = vellix::late(vellix::modules::lantrel, "TemplateTimeLimit");
                    PyThreadState_SetAsyncExc(clock->thread_id, error.ptr());
                    budgets[ending].asked = true;
                    budgets[ending].asked_at = Clock::now();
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

}  // namespace

// While the template waits for a call to the report's own objects, the innermost rendering's time counts
// as the calls' time.
ReportCall::ReportCall() : clock_(current_clock) {
    if (clock_ == nullptr) return;
    std::lock_guard lock(clock_->mutex);
    if (clock_->budgets.empty()) {
        clock_ = nullptr;
        return;
    }
    index_ = clock_->budgets.size() - 1;
    TemplateBudget& budget = clock_->budgets[index_];
    if (budget.paused == 0) {
        budget.count_stretch();
        budget.calls_before_call = budget.calls;
    }
    ++budget.paused;
}

// Whether the rendering, or one it lies in, has used up its time, once the call is over.
bool ReportCall::finish() {
    if (clock_ == nullptr) return false;
    bool ends = false;
    {
        std::lock_guard lock(clock_->mutex);
        std::vector<TemplateBudget>& budgets = clock_->budgets;
        TemplateBudget& budget = budgets[index_];
        budget.count_stretch();
        if (--budget.paused == 0) {
            if (budget.section_in_call) {
                // The call rendered a section of the main template: all of it was the section's time.
                budget.calls = budget.calls_before_call;
                budget.section_in_call = false;
                budget.held = false;
            }
            // The template stops as soon as it runs again; the watchdog need not find it running.
            const std::size_t index = used_up(budgets, index_ + 1);
            if (index <= index_ && !budgets[index].asked) {
                budgets[index].asked = true;
                budgets[index].asked_at = Clock::now();
                ends = true;
            }
        }
    }
    clock_->wake.notify_all();
    clock_ = nullptr;
    return ends;
}

ReportCall::~ReportCall() {
    finish();
}

void ReportCall::end() {
    if (finish())
        vellix::raise_object(vellix::late(vellix::modules::lantrel, "TemplateTimeLimit"),
                             py::str("the template's time ran out in its calls into the report's objects"));
}

namespace {

// The thread's clock and its watchdog, for as long as the outermost rendering on the thread lasts: the
// renderings it nests use the same clock.
class ThreadClock {
  public:
    ThreadClock() {
        if (current_clock != nullptr) return;
        owned_ = std::make_unique<TemplateClock>();
        owned_->watchdog = std::thread(watch, owned_.get());
        current_clock = owned_.get();
    }

    ~ThreadClock() {
        if (!owned_) return;
        current_clock = nullptr;
        {
            std::lock_guard lock(owned_->mutex);
            owned_->stop = true;
        }
        owned_->wake.notify_all();
        // The watchdog takes the interpreter to look at the thread: it is let go while the watchdog ends.
        py::gil_scoped_release release;
        try {
            owned_->watchdog.join();
        } catch (...) {
            // A watchdog that cannot be joined keeps its clock, which is never freed under it.
            (void)owned_.release();
        }
    }

    TemplateClock& clock() const { return *current_clock; }

    ThreadClock(const ThreadClock&) = delete;
    ThreadClock& operator=(const ThreadClock&) = delete;

  private:
    std::unique_ptr<TemplateClock> owned_;
};

// What a rendering's budget held when it ended.
struct TimeUsed {
    double own = 0;
    double calls = 0;
    double sections = 0;
    double sections_out_of_time = 0;
    bool asked = false;
};

// One rendering's budget on the thread's clock, innermost from its start to its end, when what it used is
// written to `used`.
class OnTheClock {
  public:
    OnTheClock(TemplateClock& clock, double limit, bool sections_free, TimeUsed& used)
        : clock_(clock), used_(used) {
        {
            std::lock_guard lock(clock_.mutex);
            TemplateBudget budget{limit, reinterpret_cast<PyObject*>(PyEval_GetFrame()),
                                  kFreeCallsPerLimit * limit};
            budget.sections_free = sections_free;
            clock_.budgets.push_back(budget);
        }
        clock_.wake.notify_all();
    }

    ~OnTheClock() {
        {
            std::lock_guard lock(clock_.mutex);
            const TemplateBudget& budget = clock_.budgets.back();
            used_ = {budget.own + (budget.paused == 0 ? budget.stretch() : 0.0), budget.calls,
                     budget.sections, budget.sections_out_of_time, budget.asked};
            clock_.budgets.pop_back();
        }
        // A request the thread has not met yet is withdrawn: the rendering ended without it.
        if (used_.asked) PyThreadState_SetAsyncExc(clock_.thread_id, nullptr);
        clock_.wake.notify_all();
    }

    OnTheClock(const OnTheClock&) = delete;
    OnTheClock& operator=(const OnTheClock&) = delete;

  private:
    TemplateClock& clock_;
    TimeUsed& used_;
};

// A section of the main template (the innermost rendering of `clock`), from the start of its rendering to
// the end of its conversion: the main template's time stands still meanwhile, and on to the end of the call
// into the report's objects that renders the section.
class SectionOfMain {
  public:
    explicit SectionOfMain(TemplateClock& clock) : clock_(clock) {
        {
            std::lock_guard lock(clock_.mutex);
            index_ = clock_.budgets.size() - 1;
            TemplateBudget& main = clock_.budgets[index_];
            if (main.paused == 0) {
                main.count_stretch();
            } else {
                main.calls = main.calls_before_call;
                main.section_in_call = true;
            }
            main.held = true;
        }
        clock_.wake.notify_all();
    }

    // The section ended because it ran out of time.
    void ran_out() { ran_out_ = true; }

    ~SectionOfMain() {
        const double seconds = seconds_since(start_);
        {
            std::lock_guard lock(clock_.mutex);
            TemplateBudget& main = clock_.budgets[index_];
            main.sections += seconds;
            if (ran_out_) main.sections_out_of_time += seconds;
            if (main.paused == 0) {
                main.held = false;
                main.since = Clock::now();
            }
        }
        clock_.wake.notify_all();
    }

    SectionOfMain(const SectionOfMain&) = delete;
    SectionOfMain& operator=(const SectionOfMain&) = delete;

  private:
    TemplateClock& clock_;
    std::size_t index_ = 0;
    Clock::time_point start_ = Clock::now();
    bool ran_out_ = false;
};

}  // namespace

// `body()` within the template time limit: a body that runs out of time raises TimeoutError.
py::object within_time_limit(py::handle name, const std::function<py::object()>& body, bool sections_free) {
    const double limit =
        py::float_(vellix::late(vellix::modules::lantrel, kTemplateSecondsAttribute)).cast<double>();
    TimeUsed used;
    auto log = [&] {
        std::string line =
            vellix::format(kTimeUsed, name, used.own, used.calls, limit, kFreeCallsPerLimit * limit);
        if (sections_free) line += vellix::format(kSectionsTime, used.sections, used.sections_out_of_time);
        vellix::package_logger().attr("debug")(line);
    };
    try {
        return vellix::finally(
            [&] {
                ThreadClock thread;
                OnTheClock budget(thread.clock(), limit, sections_free, used);
                return body();
            },
            log);
    } catch (py::error_already_set& e) {
        if (!used.asked || !e.matches(vellix::late(vellix::modules::lantrel, "TemplateTimeLimit"))) throw;
    }
    vellix::raise_object(builtin("TimeoutError"), vellix::format(kTimedOut, limit));
}

// `body()`, a section's rendering with its conversion, on the clock of the rendering that starts it.
py::object as_section(const std::function<py::object()>& body) {
    TemplateClock* clock = current_clock;
    bool of_main = false;
    double out_of_time = 0;
    double limit = 0;
    if (clock != nullptr) {
        std::lock_guard lock(clock->mutex);
        of_main = !clock->budgets.empty() && clock->budgets.back().sections_free;
        if (of_main) {
            out_of_time = clock->budgets.back().sections_out_of_time;
            limit = clock->budgets.back().limit;
        }
    }
    if (!of_main) return body();
    // Refused as a call of the main template's, which its clock counts.
    if (out_of_time >= kOutOfTimeSectionsPerLimit * limit)
        vellix::raise_object(builtin("TimeoutError"), vellix::format(kSectionsOutOfTime, out_of_time));
    SectionOfMain section(*clock);
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_TimeoutError)) section.ran_out();
        throw;
    }
}

void define_clock(py::module_& m) {
    m.attr(kTemplateSecondsAttribute) = py::float_(kTemplateSeconds);
    vellix::Class(m, "TemplateTimeLimit", py::make_tuple(builtin("BaseException")),
                  "Raised in a thread whose template has run out of time.");
}

}  // namespace lantrel
