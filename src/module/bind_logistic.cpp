#include "module/bindings.hpp"

namespace quorbin {
namespace bindings {

void register_logistic_regression(py::module_& m) {}

}  // namespace bindings
}  // namespace quorbin
