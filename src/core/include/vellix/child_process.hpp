// A program run as a child of this process, within a time limit, that never outlives the process.
//
//     vellix::ChildRun run = vellix::run_child({"/usr/bin/pandoc", "--version"}, "", 10.0);
//     if (run.timed_out) ...;        // it was killed when its 10 seconds were up
//     if (run.returncode != 0) ...;  // run.err holds what it said
//
// `subprocess.run(command, input=input, capture_output=True, timeout=seconds)`, with one more promise:
// the child is killed when this process ends, however it ends (SIGKILL included), where `subprocess`
// leaves it running.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace vellix {

namespace py = pybind11;

// How a child run ended.
struct ChildRun {
    bool timed_out = false;  // killed when its time was up
    int returncode = 0;      // its exit status, or minus the signal that ended it, as `subprocess` says
    std::string out;         // what it wrote to its standard output
    std::string err;         // and to its standard error
};

// Runs `command` (the program first: a path, or a name looked up on PATH) with `input` on its standard
// input and its standard output and error taken, and waits for it with the GIL released, at most `seconds`
// (no limit when that is infinite): a child still running then is killed and reaped. It is killed as well
// when this process ends, and when a Python signal handler raises during the wait (Ctrl-C: the
// KeyboardInterrupt propagates). A program that cannot be started raises OSError, as `subprocess` does.
ChildRun run_child(const std::vector<std::string>& command, std::string_view input, double seconds);

}  // namespace vellix
