#include "module/bindings.hpp"

namespace quorbin {
namespace bindings {

void register_estimator_bases(py::module_& m) {
    // Abstract: no constructor, so calling one raises TypeError.
    py::class_<EstimatorBase, std::shared_ptr<EstimatorBase>>(m, "EstimatorBase");
    py::class_<RegressionBase, EstimatorBase, std::shared_ptr<RegressionBase>>(m, "RegressionBase");
    py::class_<ClassificationBase, EstimatorBase, std::shared_ptr<ClassificationBase>>(
        m, "ClassificationBase");
    py::class_<UnsupervisedEstimatorBase, EstimatorBase,
               std::shared_ptr<UnsupervisedEstimatorBase>>(m, "UnsupervisedEstimatorBase");
}

void install_pickle_policy(py::module_& m) {
    const py::dict names = m.attr("__dict__");
    for (auto item : names) {
        py::handle value = item.second;
        if (!PyType_Check(value.ptr())) continue;
        py::object cls = py::reinterpret_borrow<py::object>(value);
        if (py::hasattr(cls, "__entries")) {
            // An enumeration member is rebuilt from its class and integer
            // value, whatever the protocol (the default reduction of the
            // older protocols cannot rebuild a native object).
            cls.attr("__reduce__") = py::cpp_function(
                [](py::handle self) {
                    return py::make_tuple(py::type::handle_of(self),
                                          py::make_tuple(py::int_(self.attr("value"))));
                },
                py::name("__reduce__"), py::is_method(cls));
        } else {
            // Estimators hold native state that has no pickled form here.
            const std::string name = cls.attr("__name__").cast<std::string>();
            cls.attr("__reduce_ex__") = py::cpp_function(
                [name](py::handle, py::handle) -> py::object {
                    throw py::type_error("cannot pickle '" + name + "' object");
                },
                py::name("__reduce_ex__"), py::is_method(cls));
        }
    }
}

}  // namespace bindings
}  // namespace quorbin
