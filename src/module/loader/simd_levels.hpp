#pragma once
// The instruction-set levels the native code is built for, in rising order,
// and the highest one this CPU runs. Shared by the extension modules' entry
// points (which pick the level) and the levels' own libraries (which report
// it); inline, so each is compiled with its caller's flags.
#include <cstddef>

namespace quorbin {

constexpr const char* kSimdLevels[] = {"generic", "avx2", "avx512"};
constexpr int kSimdLevelCount = 3;

// The index in kSimdLevels of the highest level this CPU (and its operating
// system, which must save the wide registers) runs, or -1 below x86-64-v2.
inline int cpu_simd_level() {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v4")) return 2;
    if (__builtin_cpu_supports("x86-64-v3")) return 1;
    if (__builtin_cpu_supports("x86-64-v2")) return 0;
    return -1;
#else
    return 0;
#endif
}

// The level's name, or what the CPU lacks.
inline const char* simd_level_name(int level) {
    return level < 0 ? "below x86-64-v2" : kSimdLevels[level];
}

}  // namespace quorbin
