// Seeding hooks of the estimators that draw random numbers. c_quorbin_core's
// constructors leave them unseeded (each fit draws from the random device);
// the front seeds them from random_state.
#include <string>

#include "cluster/kmeans.hpp"
#include "core/random.hpp"
#include "module/native/native_module.hpp"
#include "tree/decision_tree.hpp"
#include "tree/random_forest.hpp"

namespace quorbin {
namespace native {

namespace {

Seed to_seed(const py::object& seed) {
    if (seed.is_none()) return std::nullopt;
    if (!py::isinstance<py::int_>(seed))
        throw py::type_error("set_seed: seed must be None or an int, got " +
                             std::string(py::str(py::type::of(seed).attr("__name__"))));
    const unsigned long long v = PyLong_AsUnsignedLongLong(seed.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::value_error("set_seed: seed must be between 0 and 2**64 - 1, got " +
                              std::string(py::str(seed)));
    }
    return Seed(static_cast<std::uint64_t>(v));
}

py::object from_seed(const Seed& seed) {
    if (!seed) return py::none();
    return py::int_(*seed);
}

template <class T>
bool try_set(const py::handle& obj, const Seed& seed) {
    if (!py::isinstance<T>(obj)) return false;
    obj.cast<T&>().set_seed(seed);
    return true;
}

template <class T>
bool try_get(const py::handle& obj, py::object& out) {
    if (!py::isinstance<T>(obj)) return false;
    out = from_seed(obj.cast<const T&>().get_seed());
    return true;
}

[[noreturn]] void not_seedable(const char* function, const py::handle& obj) {
    throw py::type_error(std::string(function) +
                         ": expected KMeans, DecisionTreeClassification or "
                         "RandomForestClassification, got " +
                         std::string(py::str(py::type::of(obj).attr("__name__"))));
}

}  // namespace

void register_seeding(py::module_& m) {
    m.def(
        "set_seed",
        [](const py::object& obj, const py::object& seed) {
            const Seed s = to_seed(seed);
            if (!(try_set<KMeans>(obj, s) || try_set<DecisionTreeClassification>(obj, s) ||
                  try_set<RandomForestClassification>(obj, s)))
                not_seedable("set_seed", obj);
        },
        py::arg("obj"), py::arg("seed"),
        "Seeds every later fit of a KMeans, DecisionTreeClassification or\n"
        "RandomForestClassification: the same seed and data give the same model. None\n"
        "returns to unseeded fits. The seed is part of the estimator's state.");
    m.def(
        "get_seed",
        [](const py::object& obj) {
            py::object out;
            if (!(try_get<KMeans>(obj, out) || try_get<DecisionTreeClassification>(obj, out) ||
                  try_get<RandomForestClassification>(obj, out)))
                not_seedable("get_seed", obj);
            return out;
        },
        py::arg("obj"), "The seed set by set_seed, or None.");
}

}  // namespace native
}  // namespace quorbin
