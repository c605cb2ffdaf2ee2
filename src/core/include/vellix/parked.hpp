// A C++ object handed between modules through Python: kept in a capsule whose name says its type, and
// parked under an attribute of a Python object (a module, a configuration, a section) where the other
// side finds it. The attribute lives in the owner's own `__dict__`, written and read there directly.
//
//     vellix::park(config, "_run_progress", "vellix.RunProgress", progress.get());   // the caller owns it
//     vellix::park(self, "_later", "vellix.Later", std::make_unique<Later>(...));   // the capsule owns it
//     RunProgress* progress = vellix::parked<RunProgress>(config, "_run_progress", "vellix.RunProgress");
//     std::optional<Later> later = vellix::take_parked<Later>(self, "_later", "vellix.Later");
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace vellix {

namespace py = pybind11;

namespace detail {

// `owner.__dict__`, or None for an object without one.
inline py::object own_state(py::handle owner) {
    if (owner.is_none()) return py::none();
    py::object state = py::getattr(owner, "__dict__", py::none());
    return py::isinstance<py::dict>(state) ? state : py::object(py::none());
}

template <typename T>
void delete_parked(void* object) {
    delete static_cast<T*>(object);
}

}  // namespace detail

// The object that `held` keeps, when it is a capsule named `name`; nullptr when it is anything else.
template <typename T>
T* capsule_object(py::handle held, const char* name) {
    if (!py::isinstance<py::capsule>(held)) return nullptr;
    auto capsule = py::reinterpret_borrow<py::capsule>(held);
    if (capsule.name() == nullptr || std::strcmp(capsule.name(), name) != 0) return nullptr;
    return capsule.get_pointer<T>();
}

// Parks `object`, which the caller owns and keeps alive until it removes the attribute (`unpark`).
template <typename T>
void park(py::handle owner, const char* attr, const char* name, T* object) {
    py::dict state = owner.attr("__dict__");
    state[attr] = py::capsule(object, name);
}

// Parks `object` in a capsule that owns it: it is freed with the capsule, once the attribute is removed
// or replaced and nothing else holds the capsule.
template <typename T>
void park(py::handle owner, const char* attr, const char* name, std::unique_ptr<T> object) {
    py::capsule capsule(object.get(), name, &detail::delete_parked<T>);
    object.release();
    py::dict state = owner.attr("__dict__");
    state[attr] = capsule;
}

// The object parked on `owner` under `attr`; nullptr when the attribute is missing or holds anything
// but a capsule named `name`.
template <typename T>
T* parked(py::handle owner, const char* attr, const char* name) {
    py::object state = detail::own_state(owner);
    if (state.is_none() || !py::reinterpret_borrow<py::dict>(state).contains(attr)) return nullptr;
    py::object held = state[attr];
    return capsule_object<T>(held, name);
}

// Removes the attribute `attr` of `owner`, whatever it holds; nothing happens when it is missing.
inline void unpark(py::handle owner, const char* attr) {
    py::object state = detail::own_state(owner);
    if (!state.is_none() && py::reinterpret_borrow<py::dict>(state).contains(attr)) state.attr("pop")(attr);
}

// Removes the attribute `attr` of `owner` and gives the object that its capsule named `name` held,
// moved out (the capsule then frees only what is left in it); nothing when the attribute is missing or
// holds anything else.
template <typename T>
std::optional<T> take_parked(py::handle owner, const char* attr, const char* name) {
    py::object state = detail::own_state(owner);
    if (state.is_none() || !py::reinterpret_borrow<py::dict>(state).contains(attr)) return std::nullopt;
    py::object held = state.attr("pop")(attr);
    T* object = capsule_object<T>(held, name);
    if (object == nullptr) return std::nullopt;
    return std::optional<T>(std::move(*object));
}

}  // namespace vellix
