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

// The object a method is called on, as the methods of estimator_class
// receive it: loading it checks that its constructor ran. An object made by
// Cls.__new__(Cls) has no native value (pybind11 would hand the method
// uninitialised memory); it raises TypeError instead.
template <class T>
struct Constructed {
    T* ptr = nullptr;
};

namespace detail {

// A member function becomes a function taking the object by reference.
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

// A function whose first parameter is the object by reference becomes one
// that receives it as Constructed<...>: same signature as rendered by
// pybind11, checked on the way in.
template <class F, class R, class Self, class... A>
auto checked_self(F f, R (*)(Self, A...)) {
    static_assert(std::is_lvalue_reference<Self>::value, "methods take their object by reference");
    using Object = std::remove_reference_t<Self>;
    return [f](Constructed<Object> self, A... args) -> R {
        return f(*self.ptr, std::forward<A>(args)...);
    };
}
template <class F>
auto checked_self(F&& f) {
    using Signature = py::detail::function_signature_t<std::decay_t<F>>;
    return checked_self(std::decay_t<F>(std::forward<F>(f)),
                        static_cast<std::add_pointer_t<Signature>>(nullptr));
}

}  // namespace detail

// py::class_ for the estimators. Every method defined through it holds the
// floating-point guard for the duration of the call and checks that its
// object was constructed, so no binding can forget either.
template <class T, class... Options>
class estimator_class : public py::class_<T, Options...> {
    using Base = py::class_<T, Options...>;

public:
    using Base::Base;

    template <class Func, class... Extra>
    estimator_class& def(const char* name, Func&& f, const Extra&... extra) {
        Base::def(name, detail::checked_self(detail::self_by_reference<T>(std::forward<Func>(f))),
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
    cls.def("fit",
            [](T& self, const InputArray& X, const InputArray& y) { adapters::fit(self, X, y); });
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
    cls.def("transform", [](T& self, const InputArray& X) { return adapters::transform(self, X); });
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

namespace pybind11 {
namespace detail {

// src is an instance of the registered type info: TypeError unless its
// constructor ran. An instance made by Cls.__new__(Cls) has no native value,
// and pybind11's own caster would hand out freshly allocated, uninitialised
// memory for it.
inline void require_constructed(handle src, const type_info* info) {
    auto* inst = reinterpret_cast<instance*>(src.ptr());
    const value_and_holder v_h = inst->get_value_and_holder(info, false);
    if (!v_h || !v_h.holder_constructed()) {
        throw type_error(std::string(info->type->tp_name) +
                         ": the object is not initialised (its constructor never ran)");
    }
}

// Loads the object of a method (see Constructed): rendered and matched as
// the class itself; an instance whose constructor never ran is a TypeError.
template <class T>
struct type_caster<quorbin::bindings::Constructed<T>> {
    using Value = quorbin::bindings::Constructed<T>;
    using Plain = std::remove_cv_t<T>;
    PYBIND11_TYPE_CASTER(Value, make_caster<Plain>::name);

    bool load(handle src, bool convert) {
        const type_info* info = get_type_info(typeid(Plain));
        if (info == nullptr || !PyObject_TypeCheck(src.ptr(), info->type)) return false;
        require_constructed(src, info);
        make_caster<Plain> inner;
        if (!inner.load(src, convert)) return false;
        value.ptr = &cast_op<Plain&>(inner);
        return true;
    }

    static handle cast(const Value&, return_value_policy, handle) { return none().release(); }
};

// Every enumeration value read from Python (by the enumeration's own
// methods: value, __int__, __index__, and through them ==, hash, repr, str,
// name and pickling; and by every constructor taking one) is checked the
// same way, so a member made by Enum.__new__(Enum) raises TypeError instead
// of being read. __init__ and __setstate__ still construct such an object.
template <class E>
class type_caster<E, enable_if_t<std::is_enum<E>::value>> : public type_caster_base<E> {
public:
    bool load(handle src, bool convert) {
        const type_info* info = get_type_info(typeid(E));
        if (info != nullptr && PyObject_TypeCheck(src.ptr(), info->type))
            require_constructed(src, info);
        return type_caster_base<E>::load(src, convert);
    }
};

}  // namespace detail
}  // namespace pybind11
