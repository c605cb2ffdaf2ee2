// Frames that one computation makes on an Orvo-3 cluster, removed together however it ends.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "vellix/scope.hpp"

namespace vellix {

namespace py = pybind11;

// The frames a computation made on the cluster `orvo`, removed with one call.
class ClusterFrames {
  public:
    explicit ClusterFrames(py::object orvo) : orvo_(std::move(orvo)) {}

    py::object keep(py::object frame) {
        note(frame);
        return frame;
    }

    void note(py::handle frame) { ids_.append(frame.attr("frame_id")); }

    void remove() { orvo_.attr("remove")(ids_); }

  private:
    py::object orvo_;
    py::list ids_;
};

// `body(frames)`, then every frame it kept removed, also when it fails. When the body failed, a
// failing removal is reported as unraisable and the body's error is what the caller hears about.
template <typename Body>
auto on_cluster(py::object orvo, Body&& body) {
    ClusterFrames frames(std::move(orvo));
    return finally([&] { return body(frames); }, [&] { frames.remove(); });
}

}  // namespace vellix
