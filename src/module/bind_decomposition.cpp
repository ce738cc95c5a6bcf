#include "module/bindings.hpp"

namespace quorbin {
namespace bindings {

void register_pca(py::module_& m) {}

}  // namespace bindings
}  // namespace quorbin
