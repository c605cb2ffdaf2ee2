// orvo_vellix.utils.recipes: the store of recipes a report's templates may read, kept under the
// context key "recipes". It holds what the run's `recipes` setting names, with the configuration and
// the logger of the run.
#include "vellix/py.hpp"

namespace {

void recipes_store_init(py::object self, py::object recipes, py::object config, py::object logger) {
    self.attr("recipes") = recipes;
    self.attr("config") = config;
    self.attr("logger") = logger;
}

}  // namespace

PYBIND11_MODULE(recipes, m) {
    m.doc() = "The store of recipes that report templates read.";
    vellix::Class store(m, "RecipesStore", py::tuple(), "The recipes of a report run, for its templates.");
    store.def("__init__", &recipes_store_init, py::arg("recipes"), py::arg("config"),
              py::arg("logger") = py::none(), "Keeps the recipes, the configuration and the logger.");
}
