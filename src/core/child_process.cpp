#include "vellix/child_process.hpp"

#include "vellix/py.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <utility>

extern char** environ;

namespace vellix {

namespace {

using Clock = std::chrono::steady_clock;

// How long the wait goes without looking for a Python signal to handle (Ctrl-C).
constexpr int kSignalCheckMs = 50;
// How soon a child that closed its output is looked at again.
constexpr int kEndingCheckMs = 5;
// A limit beyond this many seconds is no limit: the deadline would overflow the clock.
constexpr double kLongestLimit = 1e9;
// Read and written per step.
constexpr std::size_t kChunk = 65536;
// The exit status of a child that could not run its program.
constexpr int kNotStarted = 127;

// `OSError(code, strerror(code), filename)`, of the subclass the code calls for (FileNotFoundError, ...).
[[noreturn]] void raise_errno(int code, const std::string& filename = std::string()) {
    errno = code;
    if (filename.empty())
        PyErr_SetFromErrno(PyExc_OSError);
    else
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, filename.c_str());
    throw py::error_already_set();
}

// A file descriptor, closed when it goes.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { close(); }

    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// A pipe whose ends the programs this process starts do not inherit (O_CLOEXEC), both above the standard
// streams: put on 0, 1 and 2 in the child, one end never lands on another that is still to be placed.
Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) raise_errno(errno);
    Pipe pipe{Fd(fds[0]), Fd(fds[1])};
    for (Fd* end : {&pipe.read, &pipe.write}) {
        if (end->get() > STDERR_FILENO) continue;
        // A process started with a standard stream closed hands it out again.
        const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) raise_errno(errno);
        *end = Fd(moved);
    }
    return pipe;
}

void set_nonblocking(const Fd& fd) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) raise_errno(errno);
}

// In the child, between fork and exec: the process runs threads, so only calls that are safe in a signal
// handler. Tells the parent why it could not start the program, through `report`, and ends.
[[noreturn]] void not_started(int report) {
    const int code = errno;
    [[maybe_unused]] ssize_t ignored = ::write(report, &code, sizeof code);
    ::_exit(kNotStarted);
}

// Closes every descriptor from `first` to `last`.
void close_range(int first, int last) {
    if (first > last) return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0U) == 0)
        return;
#endif
    for (int fd = first; fd <= last; ++fd) ::close(fd);
}

[[noreturn]] void become(char* const* argv, const Pipe& in, const Pipe& out, const Pipe& err, int report,
                         pid_t parent, int most_fds) {
    // The kernel kills the child when the thread that started it ends (PR_SET_PDEATHSIG follows the
    // parent thread, not the process). That thread waits here for as long as the child runs, so the child
    // ends with the wait, or with this process when it is killed.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) not_started(report);
    // The parent may have ended before the request was made: then nothing would end the child.
    if (::getppid() != parent) ::_exit(kNotStarted);
    if (::dup2(in.read.get(), STDIN_FILENO) < 0 || ::dup2(out.write.get(), STDOUT_FILENO) < 0 ||
        ::dup2(err.write.get(), STDERR_FILENO) < 0)
        not_started(report);
    // No other descriptor of this process reaches the program; `report` closes when exec succeeds.
    close_range(STDERR_FILENO + 1, report - 1);
    close_range(report + 1, most_fds);
    // Python ignores these signals for itself; the program gets their default actions, as from
    // `subprocess`.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    ::execve(argv[0], argv, environ);
    not_started(report);
}

// A started child, killed and reaped however the wait for it ends.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { kill(); }

    // Whether it has ended (waiting for that with `block`); reaped then, its status kept.
    bool ended(bool block) {
        if (reaped_) return true;
        int status = 0;
        pid_t got;
        do got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
        while (got < 0 && errno == EINTR);
        if (got == 0) return false;
        reaped_ = true;
        // ECHILD: reaped elsewhere (SIGCHLD ignored); `subprocess` then says 0 as well.
        if (got < 0)
            returncode_ = 0;
        else
            returncode_ = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
        return true;
    }

    // Kills it when it still runs, and reaps it.
    void kill() {
        if (reaped_) return;
        ::kill(pid_, SIGKILL);
        ended(true);
    }

    int returncode() const { return returncode_; }

  private:
    pid_t pid_;
    bool reaped_ = false;
    int returncode_ = 0;
};

// `shutil.which(name)` for a bare name, as `subprocess` looks a program up; a path as it is.
std::string program_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    py::object found = import_attr("shutil", "which")(program);
    if (found.is_none()) raise_errno(ENOENT, program);
    return found.cast<std::string>();
}

// Reads what is there of `fd` into `into`, closing it at its end; whether anything came.
bool drain(Fd& fd, std::string& into) {
    char buffer[kChunk];
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got > 0) {
        into.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) fd.close();
    return false;
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& command, std::string_view input, double seconds) {
    std::vector<std::string> args(command);
    args.at(0) = program_path(args[0]);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    Pipe in = make_pipe(), out = make_pipe(), err = make_pipe(), report = make_pipe();
    rlimit files{};
    const int most_fds = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                             ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, INT_MAX))
                             : INT_MAX;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) raise_errno(errno);
    if (pid == 0) become(argv.data(), in, out, err, report.write.get(), parent, most_fds);

    Child child(pid);
    in.read.close();
    out.write.close();
    err.write.close();
    report.write.close();
    // Nothing comes through `report` when the program started: exec closed it.
    int code = 0;
    ssize_t got;
    {
        py::gil_scoped_release released;
        do got = ::read(report.read.get(), &code, sizeof code);
        while (got < 0 && errno == EINTR);
    }
    if (got > 0) {
        child.kill();
        raise_errno(code, args[0]);
    }

    const bool bounded = std::isfinite(seconds) && seconds < kLongestLimit;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(bounded ? std::max(seconds, 0.0) : 0.0));
    ChildRun run;
    std::size_t written = 0;
    if (input.empty()) in.write.close();
    for (Fd* fd : {&in.write, &out.read, &err.read})
        if (fd->open()) set_nonblocking(*fd);
    while (true) {
        pollfd watched[3];
        nfds_t count = 0;
        if (in.write.open()) watched[count++] = {in.write.get(), POLLOUT, 0};
        if (out.read.open()) watched[count++] = {out.read.get(), POLLIN, 0};
        if (err.read.open()) watched[count++] = {err.read.get(), POLLIN, 0};
        // With its output closed, the child is ending: it is looked at again soon.
        int wait_ms = count == 0 ? kEndingCheckMs : kSignalCheckMs;
        if (bounded) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait_ms = static_cast<int>(std::clamp<decltype(left)>(left, 0, wait_ms));
        }
        int ready;
        {
            py::gil_scoped_release released;
            ready = ::poll(watched, count, wait_ms);
        }
        if (ready < 0 && errno != EINTR) raise_errno(errno);
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (watched[i].revents == 0) continue;
            if (watched[i].fd == in.write.get()) {
                const std::size_t step = std::min(kChunk, input.size() - written);
                const ssize_t put = ::write(in.write.get(), input.data() + written, step);
                if (put > 0) written += static_cast<std::size_t>(put);
                // A child that stopped reading (EPIPE) is left to end as it will, as from `subprocess`.
                if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
                    in.write.close();
            } else if (watched[i].fd == out.read.get()) {
                drain(out.read, run.out);
            } else {
                drain(err.read, run.err);
            }
        }
        // A handler that raises (KeyboardInterrupt) ends the wait; `child` kills the program on the way out.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        // Its output is taken to the end, but not waited for: a process it started, or one this process
        // forked meanwhile, may hold the pipes open.
        if (child.ended(false)) {
            for (auto [fd, into] : {std::pair{&out.read, &run.out}, std::pair{&err.read, &run.err}})
                while (fd->open() && drain(*fd, *into)) {
                }
            break;
        }
        if (bounded && Clock::now() >= deadline) {
            child.kill();
            run.timed_out = true;
            break;
        }
    }
    run.returncode = child.returncode();
    return run;
}

}  // namespace vellix
