#pragma once
// Registration functions, one per class (each also registers the
// enumerations its constructor needs), and the shared binding of the array
// entry points. Conversions and exception translation live here only.
#include <memory>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/common/array_adapters.hpp"
#include "core/estimator_base.hpp"

namespace quorbin {
namespace bindings {

namespace py = pybind11;
using adapters::InputArray;
using adapters::Layout;
using adapters::OutputArray;

void register_estimator_bases(py::module_& m);
void register_linear_regression(py::module_& m);
void register_ridge_regression(py::module_& m);
void register_lasso_regression(py::module_& m);
void register_elasticnet_regression(py::module_& m);
void register_logistic_regression(py::module_& m);
void register_decision_tree(py::module_& m);
void register_random_forest(py::module_& m);
void register_svm_classification(py::module_& m);
void register_pca(py::module_& m);
void register_kmeans(py::module_& m);

// The arrays are positional-only: no py::arg names are given to them.
template <class T, class PyClass>
void def_fit_xy(PyClass& cls) {
    cls.def("fit", [](T& self, const InputArray& X, const InputArray& y) {
        adapters::fit(self, X, y);
    });
}

template <class T, class PyClass>
void def_predict(PyClass& cls) {
    cls.def("predict", [](T& self, const InputArray& X) { return adapters::predict(self, X); });
}

// predict for estimators with predict_values(const double*, n, m): the
// array is read in place when contiguous instead of being copied.
template <class T, class PyClass>
void def_predict_in_place(PyClass& cls) {
    cls.def("predict", [](const T& self, const InputArray& X) {
        return adapters::predict_in_place(X, [&](const double* data, unsigned long n,
                                                 unsigned long m) {
            return self.predict_values(data, n, m);
        });
    });
}

// predict_proba for estimators with predict_proba_values(const double*, n, m).
template <class T, class PyClass>
void def_predict_proba_in_place(PyClass& cls, Layout layout) {
    cls.def("predict_proba", [layout](const T& self, const InputArray& X) {
        return adapters::predict_proba_in_place(
            X, layout, [&](const double* data, unsigned long n, unsigned long m) {
                return self.predict_proba_values(data, n, m);
            });
    });
}

template <class T, class PyClass>
void def_predict_proba(PyClass& cls, Layout layout) {
    cls.def("predict_proba", [layout](T& self, const InputArray& X) {
        return adapters::predict_proba(self, X, layout);
    });
}

template <class T, class PyClass>
void def_fit_x(PyClass& cls) {
    cls.def("fit", [](T& self, const InputArray& X) { adapters::fit(self, X); });
}

template <class T, class PyClass>
void def_transform(PyClass& cls, Layout layout) {
    cls.def("transform", [layout](T& self, const InputArray& X) {
        return adapters::transform(self, X, layout);
    });
}

template <class T, class PyClass>
void def_fit_transform(PyClass& cls, Layout layout) {
    cls.def("fit_transform", [layout](T& self, const InputArray& X) {
        return adapters::fit_transform(self, X, layout);
    });
}

template <class T, class PyClass>
void def_fit_predict(PyClass& cls, const char* name = "fit_predict") {
    cls.def(name, [](T& self, const InputArray& X) { return adapters::fit_predict(self, X); });
}

}  // namespace bindings
}  // namespace quorbin
