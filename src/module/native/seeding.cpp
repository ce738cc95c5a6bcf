// Seeding hooks of the estimators that draw random numbers. c_quorbin_core's
// constructors leave them unseeded (each fit draws from the random device);
// the front seeds them from random_state.
#include <cmath>
#include <memory>
#include <string>

#include "cluster/kmeans.hpp"
#include "cluster/kmeans_plusplus.hpp"
#include "core/random.hpp"
#include "core/validation.hpp"
#include "module/common/array_adapters.hpp"
#include "module/native/native_module.hpp"
#include "module/native/sparse_rows.hpp"
#include "tree/decision_tree.hpp"
#include "tree/random_forest.hpp"

namespace quorbin {
namespace native {

namespace {

// Maps None to an empty Seed and a Python int to its 64-bit value. bool is a subclass of int in
// Python, so True passes the type test and gives seed 1, while a float or a string raises
// TypeError.
Seed to_seed(const py::object& seed) {
    if (seed.is_none()) return std::nullopt;
    if (!py::isinstance<py::int_>(seed))
        throw py::type_error("set_seed: seed must be None or an int, got " +
                             std::string(py::str(py::type::of(seed).attr("__name__"))));
    // The call returns 2**64 - 1 both for that very seed and on failure, so the next line also
    // asks whether a Python error is pending. A negative seed or one of 2**64 fails here.
    const unsigned long long v = PyLong_AsUnsignedLongLong(seed.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        // The pending OverflowError has to go first, since building the message runs more Python
        // code and a ValueError takes its place.
        PyErr_Clear();
        throw py::value_error("set_seed: seed must be between 0 and 2**64 - 1, got " +
                              std::string(py::str(seed)));
    }
    return Seed(static_cast<std::uint64_t>(v));
}

// An empty Seed becomes None and seed 0 becomes the int 0, so get_seed keeps the two apart.
py::object from_seed(const Seed& seed) {
    if (!seed) return py::none();
    return py::int_(*seed);
}

// Returns false and leaves obj alone when it is not a T, so calls for several classes can be
// chained with ||. The cast yields a reference, so the object that Python holds is seeded in
// place.
template <class T>
bool try_set(const py::handle& obj, const Seed& seed) {
    if (!py::isinstance<T>(obj)) return false;
    obj.cast<T&>().set_seed(seed);
    return true;
}

// The reading counterpart of try_set: out is written only when the class matches.
template <class T>
bool try_get(const py::handle& obj, py::object& out) {
    if (!py::isinstance<T>(obj)) return false;
    out = from_seed(obj.cast<const T&>().get_seed());
    return true;
}

// Marked noreturn because the callers run on past it as if a class had matched.
[[noreturn]] void not_seedable(const char* function, const py::handle& obj) {
    throw py::type_error(std::string(function) +
                         ": expected KMeans, DecisionTreeClassification or "
                         "RandomForestClassification, got " +
                         std::string(py::str(py::type::of(obj).attr("__name__"))));
}

// Greedy k-means++ centroids (n_clusters, n_features) of X from the draw
// of the first centroid and the (n_clusters - 1, trials) uniform draws of
// the candidates.
py::array_t<double> kmeans_plusplus(const py::object& Xobj, std::size_t n_clusters,
                                    const py::object& sample_weight, double first_draw,
                                    const adapters::CArray& uniforms) {
    // Sparse X (CSR or CSC) is read as CSR rows; dense X in place.
    std::unique_ptr<SparseRows> sparse_x;
    // For sparse X this only carries the shape: its data pointer is null, so past this point only
    // n and m may be read from it unless X is dense.
    adapters::MatrixInput in;
    const bool sparse = adapters::is_compressed(Xobj);
    if (sparse) {
        // sparse_x owns the arrays its view points into and has to live until the kernel returns.
        sparse_x = read_sparse_rows(Xobj);
        in.view = MatrixView(nullptr, sparse_x->view.n, sparse_x->view.m);
    } else {
        in = adapters::read_matrix(Xobj.cast<adapters::InputArray>(), "k-means++");
    }
    // For 8 clusters ln 8 is about 2.08, so L = 2 + 2 = 4 and uniforms must have shape (7, 4).
    const std::size_t L = greedy_trials(n_clusters);
    // One is added to the row count rather than taken from n_clusters, which is unsigned: 0
    // clusters would wrap round, whereas here they can never match and are refused.
    if (uniforms.ndim() != 2 || static_cast<std::size_t>(uniforms.shape(0)) + 1 != n_clusters ||
        static_cast<std::size_t>(uniforms.shape(1)) != L)
        throw py::value_error("k-means++: uniforms must have shape (n_clusters - 1, " +
                              std::to_string(L) + ")");
    // Sparse values were already checked while being read.
    if (!sparse) check_finite(in.view.data, in.view.size());
    // Keeps the weight array alive while weight points into it. Without sample weights, weight
    // stays null and is passed on like that.
    adapters::CArray held;
    const double* weight = nullptr;
    if (!sample_weight.is_none()) {
        held = sample_weight.cast<adapters::CArray>();
        if (held.ndim() != 1 || static_cast<std::size_t>(held.shape(0)) != in.view.n)
            throw py::value_error("k-means++: sample_weight must hold one value per sample");
        double total = 0.0;
        for (std::size_t i = 0; i < in.view.n; ++i) {
            // Written as a negated test so that NaN, for which every comparison is false, is
            // refused too.
            if (!(held.data()[i] >= 0.0 && std::isfinite(held.data()[i])))
                throw py::value_error("k-means++: sample weights must be finite and non-negative");
            total += held.data()[i];
        }
        // Finite weights can still add up to infinity, as two of 1e308 do, and weights that are
        // all zero leave nothing to draw from.
        if (!(total > 0.0 && std::isfinite(total)))
            throw py::value_error("k-means++: the sample weights must have a finite positive sum");
        weight = held.data();
    }
    // All argument checks that raise Python exceptions come before this point, and the lambda
    // handles only views, raw pointers and numbers, so it needs no Python objects of its own.
    const std::vector<double> C = bindings::without_gil([&] {
        return sparse ? greedy_kmeans_plusplus(sparse_x->view, weight, n_clusters, first_draw,
                                               uniforms.data())
                      : greedy_kmeans_plusplus(in.view, weight, n_clusters, first_draw,
                                               uniforms.data());
    });
    const std::size_t m = in.view.m, k = n_clusters;
    py::array_t<double> out({static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(m)});
    double* o = out.mutable_data();
    // C is stored by columns and the result by rows. With k = 2 and m = 3, feature 0 of centroid 1
    // moves from C[1] to o[3].
    for (std::size_t j = 0; j < k; ++j)
        for (std::size_t f = 0; f < m; ++f) o[j * m + f] = C[f * k + j];
    return out;
}

}  // namespace

void register_seeding(py::module_& m) {
    m.def(
        "kmeans_plusplus_trials", [](std::size_t k) { return greedy_trials(k); },
        py::arg("n_clusters"), "Candidates per step of greedy k-means++: 2 + int(ln k).");
    m.def("kmeans_plusplus", &kmeans_plusplus, py::arg("X"), py::arg("n_clusters"),
          py::arg("sample_weight"), py::arg("first_draw"), py::arg("uniforms"),
          py::call_guard<bindings::NativeCall>(),
          "Greedy k-means++ starting centroids (n_clusters, n_features) of X: the first is\n"
          "the first sample whose running weight sum exceeds first_draw (in [0, 1)) times\n"
          "the total weight; each later one is the best, by the potential it leaves, of\n"
          "L = 2 + int(ln k) candidates, candidate l of step c being the first sample at\n"
          "which the running sum of weight times squared distance to the nearest centroid\n"
          "reaches uniforms[c - 1, l] times the potential (uniforms: (n_clusters - 1, L)\n"
          "values in [0, 1)). sample_weight: None or n finite, non-negative values with a\n"
          "positive sum. X: dense, or a SciPy CSR or CSC matrix (read without densifying\n"
          "it). X holding NaN or infinity raises ValueError.");
    m.def(
        "set_seed",
        [](const py::object& obj, const py::object& seed) {
            // The seed is converted before the class is looked up, so a bad seed is reported first
            // and never reaches an estimator.
            const Seed s = to_seed(seed);
            if (!(try_set<KMeans>(obj, s) || try_set<DecisionTreeClassification>(obj, s) ||
                  try_set<RandomForestClassification>(obj, s)))
                not_seedable("set_seed", obj);
        },
        py::arg("obj"), py::arg("seed"),
        "Seeds every later fit of a KMeans, DecisionTreeClassification or\n"
        "RandomForestClassification: the same seed and data give the same model. None\n"
        "returns to unseeded fits. The seed is part of the estimator's state.");
    m.def(
        "get_seed",
        [](const py::object& obj) {
            // Starts as a null handle. It is returned only after a try_get has filled it, because
            // not_seedable throws otherwise.
            py::object out;
            if (!(try_get<KMeans>(obj, out) || try_get<DecisionTreeClassification>(obj, out) ||
                  try_get<RandomForestClassification>(obj, out)))
                not_seedable("get_seed", obj);
            return out;
        },
        py::arg("obj"), "The seed set by set_seed, or None.");
}

}  // namespace native
}  // namespace quorbin
