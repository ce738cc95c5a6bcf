// Entry point of quorbin._native: its contents come from the library of the
// instruction-set level this process runs (_simd/ beside it).
#include "module/loader/level_loader.hpp"

PYBIND11_MODULE(_native, m) {
    quorbin::loader::fill_module(m, "_simd", "quorbin_fill_native");
}
