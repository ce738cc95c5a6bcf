// Entry point of c_quorbin_core: its contents come from the library of the
// instruction-set level this process runs (quorbin/_simd/ beside it).
#include "module/loader/level_loader.hpp"

PYBIND11_MODULE(c_quorbin_core, m) {
    quorbin::loader::fill_module(m, "quorbin/_simd", "quorbin_fill_core");
}
