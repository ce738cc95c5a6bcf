#include "module/bindings.hpp"

namespace quorbin {
namespace bindings {

void register_lasso_regression(py::module_& m) {}

void register_elasticnet_regression(py::module_& m) {}

}  // namespace bindings
}  // namespace quorbin
