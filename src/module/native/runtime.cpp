// The process-level controls of the native runtime: the floating-point
// mode (for tests that check nothing leaks), the format version of the
// serialised estimator states, and the size of the two thread pools the
// estimators run on (oneTBB's workers and OpenBLAS's threads).
#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>
#include <tbb/version.h>

#include "core/blas.hpp"
#include "core/blas_threads.hpp"
#include "core/parallel.hpp"
#include "module/loader/simd_levels.hpp"
#include "module/native/native_module.hpp"

namespace quorbin {
namespace native {

namespace {

// oneTBB takes its concurrency limit from the live global_control objects
// (the smallest wins). The process keeps at most one of its own here, so a
// new limit replaces the previous one instead of stacking under it.
std::mutex limit_mutex;
std::unique_ptr<tbb::global_control> thread_limit;

// A thread count from Python: any integer (operator.index) of at least 1.
// Counts beyond any machine are capped, as OpenBLAS caps its own.
constexpr long long max_thread_count = 1 << 16;

std::size_t thread_count_argument(const py::handle& n) {
    PyObject* index = PyNumber_Index(n.ptr());
    if (index == nullptr) throw py::error_already_set();
    int overflow = 0;
    long long count = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (overflow < 0 || (overflow == 0 && count < 1)) {
        throw std::invalid_argument("the number of threads must be >= 1, got " +
                                    py::str(n).cast<std::string>());
    }
    if (overflow > 0 || count > max_thread_count) count = max_thread_count;
    return static_cast<std::size_t>(count);
}

void set_tbb_thread_limit(const py::object& n) {
    if (n.is_none()) {
        std::lock_guard<std::mutex> lock(limit_mutex);
        thread_limit.reset();
        return;
    }
    const std::size_t count = thread_count_argument(n);
    std::lock_guard<std::mutex> lock(limit_mutex);
    // The old control goes only after the new one is live, so the limit
    // never lapses to the machine's full width in between.
    auto next =
        std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, count);
    thread_limit = std::move(next);
}

std::size_t tbb_thread_limit() {
    return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
}

// Counts the distinct threads that take part in oneTBB's work while it is
// active: workers are reported when they join the arena, or before their
// first stolen task when they were already in it.
class WorkerCensus : public tbb::task_scheduler_observer {
public:
    WorkerCensus() { observe(true); }
    ~WorkerCensus() override { observe(false); }

    void on_scheduler_entry(bool is_worker) override {
        if (!is_worker) return;
        std::lock_guard<std::mutex> lock(mutex_);
        workers_.insert(std::this_thread::get_id());
    }

    std::size_t workers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return workers_.size();
    }

private:
    std::mutex mutex_;
    std::set<std::thread::id> workers_;
};

// Path of the shared library that defines `symbol`, as the loader resolved it.
std::string library_of(const void* symbol) {
    Dl_info info{};
    if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return std::string();
    return info.dli_fname;
}

}  // namespace

void register_runtime(py::module_& m) {
    m.def(
        "flush_to_zero_enabled",
        []() {
#if defined(__SSE__) || defined(__x86_64__)
            return (_mm_getcsr() & 0x8040u) != 0;
#else
            return false;
#endif
        },
        "True when flush-to-zero or denormals-are-zero is on for the calling thread.");

    m.def("set_tbb_thread_limit", &set_tbb_thread_limit, py::arg("n"),
          "Limit oneTBB to n threads (the caller included) for the whole process, "
          "replacing the previous limit; None removes the limit.");
    m.def("get_tbb_thread_limit", &tbb_thread_limit,
          "The number of threads oneTBB may use at most, as the live limits make it.");
    m.def(
        "exchange_call_thread_limit",
        [](const py::object& n) {
            const int limit = n.is_none() ? 0 : static_cast<int>(thread_count_argument(n));
            const int previous = bindings::exchange_call_thread_limit(limit);
            return previous > 0 ? py::object(py::int_(previous)) : py::object(py::none());
        },
        py::arg("n"),
        "Limit the native calls the calling thread makes from now on to n threads "
        "(None: no limit of its own) and return the previous limit. Other threads "
        "are not affected.");
    m.def(
        "tbb_default_concurrency", []() { return tbb::info::default_concurrency(); },
        "The number of threads oneTBB uses when nothing limits it.");
    m.def(
        "set_blas_threads",
        [](const py::object& n) {
            openblas_set_num_threads(static_cast<int>(thread_count_argument(n)));
        },
        py::arg("n"), "Set the number of threads OpenBLAS runs its calls on.");
    m.def(
        "get_blas_threads", []() { return openblas_get_num_threads(); },
        "The number of threads OpenBLAS runs its calls on.");
    m.def(
        "blas_threads_in_parallel_loop",
        [](std::size_t count, bool nested, bool raise) {
            std::atomic<int> most{0};
            auto record = [&most]() {
                const int now = blas_thread_count();
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
            };
            parallel_ranges(count, 1, [&](std::size_t begin, std::size_t) {
                if (nested) parallel_ranges(8, 1, [&](std::size_t, std::size_t) { record(); });
                record();
                if (raise && begin == 0) throw std::runtime_error("raised inside a parallel loop");
            });
            return most.load();
        },
        py::arg("count"), py::arg("nested") = false, py::arg("raise_error") = false,
        "The most OpenBLAS threads seen from the bodies of a parallel loop over `count` "
        "indices (each body optionally running a nested loop, the first optionally raising).");

    m.def(
        "simd_level", []() { return std::string(QUORBIN_SIMD_LEVEL); },
        "The instruction-set level of the native code this process runs: 'generic' "
        "(x86-64-v2), 'avx2' (x86-64-v3) or 'avx512' (x86-64-v4).");
    m.def(
        "cpu_simd_level", []() { return std::string(simd_level_name(cpu_simd_level())); },
        "The highest instruction-set level this CPU runs.");

    m.def(
        "runtime_libraries",
        []() {
            py::dict paths;
            paths["tbb"] = library_of(reinterpret_cast<const void*>(&TBB_runtime_version));
            paths["openblas"] =
                library_of(reinterpret_cast<const void*>(&openblas_get_num_threads));
            return paths;
        },
        "Paths of the oneTBB and OpenBLAS libraries the estimators are linked with.");

    m.def(
        "pool_threads_during",
        [](const py::function& work) {
            WorkerCensus census;
            work();
            return 1 + census.workers();
        },
        py::arg("work"),
        "Run work() and return how many threads (the caller and oneTBB workers) took part in "
        "oneTBB tasks meanwhile.");

    m.def(
        "parallel_probe",
        [](std::size_t tasks) {
            std::mutex mutex;
            std::set<std::thread::id> seen;
            parallel_ranges(tasks, 1, [&](std::size_t begin, std::size_t end) {
                volatile double sink = 0.0;
                for (std::size_t i = begin; i != end; ++i)
                    for (int k = 0; k < 20000; ++k) sink = sink + 1e-9 * static_cast<double>(k);
                std::lock_guard<std::mutex> lock(mutex);
                seen.insert(std::this_thread::get_id());
            });
            return seen.size();
        },
        py::arg("tasks"),
        "Run a parallel loop of small tasks and return how many distinct threads ran them.");
}

}  // namespace native
}  // namespace quorbin
