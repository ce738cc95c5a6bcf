#include "module/bindings.hpp"

namespace quorbin {
namespace bindings {

void register_estimator_bases(py::module_& m) {
    // Abstract: no constructor, so calling one raises TypeError.
    py::class_<EstimatorBase, std::shared_ptr<EstimatorBase>>(m, "EstimatorBase");
    py::class_<RegressionBase, EstimatorBase, std::shared_ptr<RegressionBase>>(
        m, "RegressionBase");
    py::class_<ClassificationBase, EstimatorBase, std::shared_ptr<ClassificationBase>>(
        m, "ClassificationBase");
    py::class_<UnsupervisedEstimatorBase, EstimatorBase,
               std::shared_ptr<UnsupervisedEstimatorBase>>(m, "UnsupervisedEstimatorBase");
}

}  // namespace bindings
}  // namespace quorbin
