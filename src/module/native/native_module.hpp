#pragma once
// quorbin._native: the private extension behind the `quorbin` package.
// It binds no estimator class of its own: its functions take the
// c_quorbin_core objects the front holds (pybind11 shares the registered
// types between the two extensions) and add what the front needs beyond
// their public surface. One registration function per family.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/common/call_guard.hpp"

namespace quorbin {
namespace native {

namespace py = pybind11;

void register_runtime(py::module_& m);
void register_state(py::module_& m);
void register_seeding(py::module_& m);
void register_tree(py::module_& m);
void register_cluster(py::module_& m);
void register_decomposition(py::module_& m);
void register_svm(py::module_& m);
void register_linear(py::module_& m);
void register_penalized(py::module_& m);
void register_logistic(py::module_& m);
void register_fitting(py::module_& m);

}  // namespace native
}  // namespace quorbin
