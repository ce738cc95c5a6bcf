#include "module/bindings.hpp"

namespace quorbin {
namespace bindings {

void register_svm_classification(py::module_& m) {}

}  // namespace bindings
}  // namespace quorbin
