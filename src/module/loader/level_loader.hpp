#pragma once
// Picks the instruction-set level of the process and loads its library.
//
// The native code is built once per level, each build a shared library of
// its own: generic (x86-64-v2), avx2 (x86-64-v3: AVX2, FMA, BMI2) and avx512
// (x86-64-v4: AVX-512 F, BW, CD, DQ, VL). The first module loaded picks the
// highest level the CPU runs, capped by the environment variable
// QUORBIN_SIMD; the other module then uses the library already loaded, so
// both share one build of every class.
#include <pybind11/pybind11.h>

namespace quorbin {
namespace loader {

// Loads the level's library from `directory` (relative to the directory of
// the calling module's own file) and calls its `fill` function on m.
// Raises ImportError when the level cannot be had: an unknown QUORBIN_SIMD
// value, a level above the CPU's, a library missing or failing to load (its
// message names the missing file).
void fill_module(pybind11::module_& m, const char* directory, const char* fill);

}  // namespace loader
}  // namespace quorbin
