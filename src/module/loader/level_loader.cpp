/*
 * Finds the shared library for one instruction-set level, loads it and lets it fill the Python
 * module being imported. A library already in the process wins outright; otherwise the CPU and
 * QUORBIN_SIMD settle the level, and the file is sought relative to the directory of the binary
 * that contains this code. Failures on the way are raised as ImportError, while an error set by
 * the fill function is passed on unchanged.
 */
#include "module/loader/level_loader.hpp"

#include <dlfcn.h>

#include <sys/stat.h>
#include <cctype>
#include <cstdlib>
#include <string>

#include "module/loader/level_entry.hpp"
#include "module/loader/simd_levels.hpp"

namespace quorbin {
namespace loader {

namespace {

namespace py = pybind11;

// The values QUORBIN_SIMD accepts, as the error messages list them.
constexpr const char* kAccepted = "generic, avx2, avx512";

// The level QUORBIN_SIMD asks for, -1 when it is unset or empty (no cap).
int requested_level(int cpu) {
    // Surrounding whitespace is dropped but case counts: " avx2 " gives 1, "AVX2" raises, and a
    // blank value means no cap. The cpu argument serves only the message and may be -1.
    const char* raw = std::getenv("QUORBIN_SIMD");
    std::string value = raw ? raw : "";
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
        value.pop_back();
    std::size_t start = 0;
    while (start < value.size() && std::isspace(static_cast<unsigned char>(value[start]))) ++start;
    value = value.substr(start);
    if (value.empty()) return -1;
    for (int l = 0; l < kSimdLevelCount; ++l)
        if (value == kSimdLevels[l]) return l;
    throw py::import_error("quorbin: QUORBIN_SIMD='" + value +
                           "' is not an instruction-set level; accepted values: " + kAccepted +
                           " (this CPU: " + simd_level_name(cpu) + ")");
}

bool is_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string own_directory() {
    Dl_info info{};
    // Looking up the address of this very function yields the file of the binary it is linked
    // into, whatever the working directory or Python's search path.
    if (dladdr(reinterpret_cast<const void*>(&own_directory), &info) == 0 ||
        info.dli_fname == nullptr)
        throw py::import_error("quorbin: cannot tell where the extension module lies");
    std::string path = info.dli_fname;
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// A level's library: _quorbin_<level>.so in the directory.
std::string library_path(const std::string& directory, int level) {
    return directory + "/_quorbin_" + kSimdLevels[level] + ".so";
}

}  // namespace

void fill_module(py::module_& m, const char* directory, const char* fill) {
    const std::string dir = own_directory() + "/" + directory;

    // A level already loaded by the other module stays the process's level.
    void* handle = nullptr;
    std::string path;
    for (int l = 0; l < kSimdLevelCount && handle == nullptr; ++l) {
        path = library_path(dir, l);
        // RTLD_NOLOAD returns a handle only if the library is already loaded, so this loop loads
        // nothing. On a hit, path names that library for the messages below, and QUORBIN_SIMD is
        // not read.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    }

    if (handle == nullptr) {
        const int cpu = cpu_simd_level();
        const int asked = requested_level(cpu);
        // Must precede the next test, which would index kSimdLevels with -1 when a level was asked
        // for.
        if (cpu < 0) {
            throw py::import_error(
                "quorbin: this CPU lacks x86-64-v2 (SSE4.2, POPCNT), the least level quorbin "
                "is built for");
        }
        if (asked > cpu) {
            throw py::import_error(std::string("quorbin: QUORBIN_SIMD=") + kSimdLevels[asked] +
                                   " asks for more than this CPU runs (" + kSimdLevels[cpu] +
                                   "); accepted values: " + kAccepted);
        }
        // On an avx512 CPU with only the avx2 and generic files present, level goes from 2 to 1.
        // The search stops at 0 without testing that file, so the check below is still needed; a
        // requested level never falls back.
        int level = asked >= 0 ? asked : cpu;
        // Without a cap, a build that left out the CPU's level runs the
        // highest one it has below it.
        if (asked < 0)
            while (level > 0 && !is_file(library_path(dir, level))) --level;
        path = library_path(dir, level);
        if (!is_file(path))
            throw py::import_error("quorbin: the library of instruction-set level " +
                                   std::string(kSimdLevels[level]) + " is missing: " + path);
        // RTLD_NOW makes unresolved functions fail here, as an ImportError, instead of at a later
        // call. The handle is never closed, so the code registered with Python stays mapped.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = dlerror();
            throw py::import_error("quorbin: cannot load " + path + ": " +
                                   (why ? why : "unknown error"));
        }
    }

    auto fill_function = reinterpret_cast<QuorbinFillModule>(dlsym(handle, fill));
    if (fill_function == nullptr)
        throw py::import_error("quorbin: " + path + " does not define " + fill);
    if (fill_function(m.ptr()) != 0) throw py::error_already_set();
}

}  // namespace loader
}  // namespace quorbin
