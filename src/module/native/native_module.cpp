#include "module/native/native_module.hpp"

PYBIND11_MODULE(_native, m) {
    using namespace quorbin::native;
    m.doc() = "Private native support of the quorbin package";
    quorbin::bindings::install_call_support(m);
    register_runtime(m);
    register_state(m);
    register_seeding(m);
    register_tree(m);
    register_cluster(m);
    register_decomposition(m);
}
