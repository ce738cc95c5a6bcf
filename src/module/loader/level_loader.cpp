#include "module/loader/level_loader.hpp"

#include <dlfcn.h>

#include <sys/stat.h>
#include <cctype>
#include <cstdlib>
#include <string>

#include "module/loader/level_entry.hpp"

namespace quorbin {
namespace loader {

namespace {

namespace py = pybind11;

// The levels in rising order; a library is named _quorbin_<level>.so.
constexpr const char* kLevels[] = {"generic", "avx2", "avx512"};
constexpr int kLevelCount = 3;
constexpr const char* kAccepted = "generic, avx2, avx512";

// The highest level this CPU (and its operating system, which must save the
// wide registers) runs, or -1 below x86-64-v2.
int cpu_level() {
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

std::string cpu_description(int level) {
    return level < 0 ? std::string("below x86-64-v2") : std::string(kLevels[level]);
}

// The level QUORBIN_SIMD asks for, -1 when it is unset or empty (no cap).
int requested_level(int cpu) {
    const char* raw = std::getenv("QUORBIN_SIMD");
    std::string value = raw ? raw : "";
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
        value.pop_back();
    std::size_t start = 0;
    while (start < value.size() && std::isspace(static_cast<unsigned char>(value[start]))) ++start;
    value = value.substr(start);
    if (value.empty()) return -1;
    for (int l = 0; l < kLevelCount; ++l)
        if (value == kLevels[l]) return l;
    throw py::import_error("quorbin: QUORBIN_SIMD='" + value +
                           "' is not an instruction-set level; accepted values: " + kAccepted +
                           " (this CPU: " + cpu_description(cpu) + ")");
}

bool is_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string own_directory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&cpu_level), &info) == 0 || info.dli_fname == nullptr)
        throw py::import_error("quorbin: cannot tell where the extension module lies");
    std::string path = info.dli_fname;
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string library_path(const std::string& directory, int level) {
    return directory + "/_quorbin_" + kLevels[level] + ".so";
}

}  // namespace

void fill_module(py::module_& m, const char* directory, const char* fill) {
    const std::string dir = own_directory() + "/" + directory;

    // A level already loaded by the other module stays the process's level.
    void* handle = nullptr;
    std::string path;
    for (int l = 0; l < kLevelCount && handle == nullptr; ++l) {
        path = library_path(dir, l);
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    }

    if (handle == nullptr) {
        const int cpu = cpu_level();
        const int asked = requested_level(cpu);
        if (cpu < 0) {
            throw py::import_error(
                "quorbin: this CPU lacks x86-64-v2 (SSE4.2, POPCNT), the least level quorbin "
                "is built for");
        }
        if (asked > cpu) {
            throw py::import_error(std::string("quorbin: QUORBIN_SIMD=") + kLevels[asked] +
                                   " asks for more than this CPU runs (" + kLevels[cpu] +
                                   "); accepted values: " + kAccepted);
        }
        int level = asked >= 0 ? asked : cpu;
        // Without a cap, a build that left out the CPU's level runs the
        // highest one it has below it.
        if (asked < 0)
            while (level > 0 && !is_file(library_path(dir, level))) --level;
        path = library_path(dir, level);
        if (!is_file(path))
            throw py::import_error("quorbin: the library of instruction-set level " +
                                   std::string(kLevels[level]) + " is missing: " + path);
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
