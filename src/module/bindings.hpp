#pragma once
// Registration functions, one per class (each also registers the
// enumerations its constructor needs), and the shared binding of the array
// entry points. Conversions and exception translation live here only.
#include <memory>
#include <type_traits>
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/estimator_base.hpp"
#include "module/common/array_adapters.hpp"
#include "module/common/call_guard.hpp"

namespace quorbin {
namespace bindings {

namespace py = pybind11;
using adapters::InputArray;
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

// After every class is registered: enumeration members pickle by value
// under every protocol, and estimators refuse pickling with TypeError.
void install_pickle_policy(py::module_& m);

namespace detail {

// A member function becomes a function taking the object by reference. An
// object whose constructor never ran (Cls.__new__(Cls)) then fails to load
// as `self` with TypeError, where a pointer `self` would be null.
template <class T, class R, class C, class... A>
auto self_by_reference(R (C::*f)(A...)) {
    return [f](T& self, A... args) -> R { return (self.*f)(std::forward<A>(args)...); };
}
template <class T, class R, class C, class... A>
auto self_by_reference(R (C::*f)(A...) const) {
    return [f](const T& self, A... args) -> R { return (self.*f)(std::forward<A>(args)...); };
}
template <class T, class F,
          class = std::enable_if_t<!std::is_member_function_pointer<std::decay_t<F>>::value>>
F&& self_by_reference(F&& f) {
    return std::forward<F>(f);
}

}  // namespace detail

// py::class_ for the estimators. Every method defined through it holds the
// floating-point guard for the duration of the call and takes its object by
// reference, so no binding can forget either.
template <class T, class... Options>
class estimator_class : public py::class_<T, Options...> {
    using Base = py::class_<T, Options...>;

public:
    using Base::Base;

    template <class Func, class... Extra>
    estimator_class& def(const char* name, Func&& f, const Extra&... extra) {
        Base::def(name, detail::self_by_reference<T>(std::forward<Func>(f)),
                  py::call_guard<NativeCall>(), extra...);
        return *this;
    }

    template <class... Args, class... Extra>
    estimator_class& def(const py::detail::initimpl::constructor<Args...>& init,
                         const Extra&... extra) {
        Base::def(init, py::call_guard<NativeCall>(), extra...);
        return *this;
    }
};

// The array entry points, on estimator_class only (so each holds the
// guards). The arrays are positional-only: no py::arg names are given to
// them.
template <class T, class... Options>
void def_fit_xy(estimator_class<T, Options...>& cls) {
    cls.def("fit", [](T& self, const InputArray& X, const InputArray& y) {
        adapters::fit(self, X, y);
    });
}

template <class T, class... Options>
void def_predict(estimator_class<T, Options...>& cls, const char* name = "predict") {
    cls.def(name, [](T& self, const InputArray& X) { return adapters::predict(self, X); });
}

template <class T, class... Options>
void def_predict_proba(estimator_class<T, Options...>& cls) {
    cls.def("predict_proba",
            [](T& self, const InputArray& X) { return adapters::predict_proba(self, X); });
}

template <class T, class... Options>
void def_fit_x(estimator_class<T, Options...>& cls) {
    cls.def("fit", [](T& self, const InputArray& X) { adapters::fit(self, X); });
}

template <class T, class... Options>
void def_transform(estimator_class<T, Options...>& cls) {
    cls.def("transform",
            [](T& self, const InputArray& X) { return adapters::transform(self, X); });
}

template <class T, class... Options>
void def_fit_transform(estimator_class<T, Options...>& cls) {
    cls.def("fit_transform",
            [](T& self, const InputArray& X) { return adapters::fit_transform(self, X); });
}

template <class T, class... Options>
void def_fit_predict(estimator_class<T, Options...>& cls, const char* name = "fit_predict") {
    cls.def(name, [](T& self, const InputArray& X) { return adapters::fit_predict(self, X); });
}

}  // namespace bindings
}  // namespace quorbin
