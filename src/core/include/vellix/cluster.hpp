// Frames that one computation makes on an Orvo-3 cluster, removed together however it ends.
//
//     // frames made on the cluster, removed with one `orvo.remove` when the body ends
//     vellix::on_cluster(orvo, [&](vellix::ClusterFrames& frames) { ... frames.keep(frame[name]) ... });
//
//     // the same, but a removal that fails is logged at ERROR as "<what>: <error>" and goes no further
//     vellix::on_cluster(orvo, vellix::RemovalLog{logger, what}, [&](vellix::ClusterFrames& frames) { ... });
//
// Without a client (`orvo` None: a section working on pandas frames) nothing is noted and nothing is
// removed.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <utility>

#include "vellix/helpers.hpp"
#include "vellix/scope.hpp"

namespace vellix {

namespace py = pybind11;

// Where a removal that fails is reported instead of raised: `logger.error("<what>: <error>")`.
struct RemovalLog {
    py::object logger;
    py::object what;
};

// `orvo.remove(objects)`; with `log`, a failure (an Exception) is logged there and goes no further.
inline void remove_from_cluster(py::handle orvo, py::handle objects, const std::optional<RemovalLog>& log) {
    try {
        orvo.attr("remove")(objects);
    } catch (py::error_already_set& e) {
        if (!log || !e.matches(PyExc_Exception)) throw;
        log->logger.attr("error")(format("{}: {}", log->what, e.value()));
    }
}

// The frames a computation made on the cluster `orvo`, removed with one call.
class ClusterFrames {
  public:
    explicit ClusterFrames(py::object orvo, std::optional<RemovalLog> log = std::nullopt)
        : orvo_(std::move(orvo)), log_(std::move(log)) {}

    py::object keep(py::object frame) {
        note(frame);
        return frame;
    }

    // Notes the id `frame` has now. A temporary frame changed in place (names or columns assigned)
    // takes a new id: note it again after the change.
    void note(py::handle frame) {
        if (!orvo_.is_none()) note_id(frame.attr("frame_id"));
    }

    void note_id(py::handle id) {
        if (!orvo_.is_none() && !ids_.contains(id)) ids_.append(id);
    }

    void remove() {
        if (!orvo_.is_none() && py::len(ids_) > 0) remove_from_cluster(orvo_, ids_, log_);
    }

  private:
    py::object orvo_;
    std::optional<RemovalLog> log_;
    py::list ids_;
};

// `body(frames)`, then every frame it kept removed, also when it fails. When the body failed, a
// failing removal is reported as unraisable and the body's error is what the caller hears about.
template <typename Body>
auto on_cluster(py::object orvo, Body&& body) {
    ClusterFrames frames(std::move(orvo));
    return finally([&] { return body(frames); }, [&] { frames.remove(); });
}

// The same, with a removal that fails logged to `log` instead of raised.
template <typename Body>
auto on_cluster(py::object orvo, RemovalLog log, Body&& body) {
    ClusterFrames frames(std::move(orvo), std::move(log));
    return finally([&] { return body(frames); }, [&] { frames.remove(); });
}

}  // namespace vellix
