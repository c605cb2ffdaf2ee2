// The one header every module includes: pybind11, the keyword-argument literals and the core helpers.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

#include "vellix/class_builder.hpp"
#include "vellix/helpers.hpp"
#include "vellix/package/guard.hpp"
#include "vellix/package/lookup.hpp"
#include "vellix/redact.hpp"
#include "vellix/scope.hpp"
