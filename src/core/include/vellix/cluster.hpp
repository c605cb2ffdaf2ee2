// Frames that one computation makes on an Orvo-3 cluster, removed together however it ends.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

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

// `body(frames)`, then every frame it kept removed, also when it fails.
template <typename Body>
auto on_cluster(py::object orvo, Body&& body) {
    ClusterFrames frames(std::move(orvo));
    try {
        auto result = body(frames);
        frames.remove();
        return result;
    } catch (...) {
        // The failure that stopped the computation is what the caller hears about.
        try {
            frames.remove();
        } catch (...) {
        }
        throw;
    }
}

}  // namespace vellix
