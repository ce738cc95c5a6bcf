#include "module/bindings.hpp"

namespace quorbin {
namespace bindings {

void register_decision_tree(py::module_& m) {}

void register_random_forest(py::module_& m) {}

}  // namespace bindings
}  // namespace quorbin
