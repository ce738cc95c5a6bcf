// KMeans values the front reports beyond the core's methods: the labels and
// inertia of a sample set, the iteration count and the iteration record of
// the last fit.
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cluster/kmeans.hpp"
#include "core/validation.hpp"
#include "module/common/array_adapters.hpp"
#include "module/native/native_module.hpp"
#include "module/native/sparse_rows.hpp"

namespace quorbin {
namespace native {

namespace {

using adapters::InputArray;

py::array_t<std::int32_t> int32_labels(const std::vector<int>& labels) {
    py::array_t<std::int32_t> out(static_cast<py::ssize_t>(labels.size()));
    std::copy(labels.begin(), labels.end(), out.mutable_data());
    return out;
}

// The weights of n samples (none, or n values), kept alive in `held`.
const double* read_weights(const py::object& sample_weight, std::size_t n, adapters::CArray& held) {
    if (sample_weight.is_none()) return nullptr;
    held = sample_weight.cast<adapters::CArray>();
    if (held.ndim() != 1 || static_cast<std::size_t>(held.shape(0)) != n)
        throw py::value_error("sample_weight must hold one value per sample");
    return held.data();
}

// labels_inertia of a sparse X.
std::pair<py::array_t<std::int32_t>, double> sparse_labels_inertia(
    KMeans& km, const py::object& X, const py::object& sample_weight) {
    const auto sparse_x = read_sparse_rows(X);
    adapters::CArray held;
    const double* weight = read_weights(sample_weight, sparse_x->view.n, held);
    std::vector<int> labels;
    double inertia = 0.0;
    bindings::without_gil([&] {
        std::vector<double> distances;
        labels = km.nearest_sparse(sparse_x->view, &distances);
        // A plain ordered sum, as for dense X.
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (labels[i] < 0) continue;
            inertia += weight ? weight[i] * distances[i] : distances[i];
        }
    });
    return {int32_labels(labels), inertia};
}

// Nearest-centroid labels (exactly those of predict) and the sum of squared
// distances of the samples to their centroids.
// With sample weights, each squared distance is weighted.
std::pair<py::array_t<std::int32_t>, double> labels_inertia(KMeans& km, const py::object& Xobj,
                                                            const py::object& sample_weight) {
    if (adapters::is_compressed(Xobj)) return sparse_labels_inertia(km, Xobj, sample_weight);
    const InputArray X = Xobj.cast<InputArray>();
    const adapters::MatrixInput in = adapters::read_matrix(X, "predict");
    adapters::CArray held;
    const double* weight = read_weights(sample_weight, in.view.n, held);
    const std::size_t n = in.view.n, m = in.view.m;
    std::vector<double> labels;
    double inertia = 0.0;
    bindings::without_gil([&] {
        labels = km.predict_view(in.view);
        const std::vector<double>& C = km.get_centroids();
        const std::size_t k = m ? C.size() / m : 0;
        const double* x = in.view.data;
        // A plain ordered sum, so the same model and data give the same
        // inertia on every run.
        for (std::size_t i = 0; i < n; ++i) {
            const double l = labels[i];
            if (!(l >= 0.0)) continue;  // a sample with no nearest centroid
            const std::size_t j = static_cast<std::size_t>(l);
            double sample = 0.0;
            for (std::size_t f = 0; f < m; ++f) {
                const double d = x[f * n + i] - C[f * k + j];
                sample += d * d;
            }
            inertia += weight ? weight[i] * sample : sample;
        }
    });
    py::array_t<std::int32_t> out(static_cast<py::ssize_t>(n));
    auto w = out.mutable_unchecked<1>();
    for (std::size_t i = 0; i < n; ++i)
        w(static_cast<py::ssize_t>(i)) = static_cast<std::int32_t>(labels[i]);
    return {std::move(out), inertia};
}

// The labels of predict as int32. A sample without a nearest centroid comes
// back as -1 from the model; when X holds NaN or infinity (the usual cause)
// the call raises instead, so a clean call reads X only once.
py::array_t<std::int32_t> predict_labels(KMeans& km, const py::object& Xobj) {
    if (adapters::is_compressed(Xobj)) {
        // Sparse values are checked finite when read.
        const auto sparse_x = read_sparse_rows(Xobj);
        return int32_labels(
            bindings::without_gil([&] { return km.nearest_sparse(sparse_x->view, nullptr); }));
    }
    const InputArray X = Xobj.cast<InputArray>();
    const adapters::MatrixInput in = adapters::read_matrix(X, "predict");
    const std::vector<double> labels =
        bindings::without_gil([&] { return km.predict_view(in.view); });
    const std::size_t n = in.view.n;
    py::array_t<std::int32_t> out(static_cast<py::ssize_t>(n));
    std::int32_t* w = out.mutable_data();
    bool missing = false;
    for (std::size_t i = 0; i < n; ++i) {
        missing |= labels[i] < 0.0;
        w[i] = static_cast<std::int32_t>(labels[i]);
    }
    if (missing) check_finite(in.view.data, in.view.size());
    return out;
}

// A fit from given starting centroids: init is (n_clusters, n_features) in
// any memory order, handed to the model feature-major.
// init (n_clusters, m) in any memory order, feature-major.
std::vector<double> starting_centroids(const InputArray& init, std::size_t m) {
    if (init.ndim() != 2)
        throw py::value_error("fit: init must be a 2-dimensional array of shape (n_clusters, " +
                              std::to_string(m) + ")");
    const auto rows = static_cast<std::size_t>(init.shape(0));
    const auto cols = static_cast<std::size_t>(init.shape(1));
    if (cols != m)
        throw py::value_error("fit: init has " + std::to_string(cols) + " features, X has " +
                              std::to_string(m));
    auto r = init.unchecked<2>();
    std::vector<double> start(rows * cols);
    for (std::size_t f = 0; f < cols; ++f)
        for (std::size_t j = 0; j < rows; ++j)
            start[f * rows + j] = r(static_cast<py::ssize_t>(j), static_cast<py::ssize_t>(f));
    return start;
}

void fit_from(KMeans& km, const py::object& Xobj, const InputArray& init,
              const py::object& sample_weight) {
    // The front's fits follow scikit-learn's stopping and empty-cluster
    // rules.
    km.use_front_rules(true);
    if (adapters::is_compressed(Xobj)) {
        const auto sparse_x = read_sparse_rows(Xobj);
        const std::vector<double> start = starting_centroids(init, sparse_x->view.m);
        adapters::CArray held;
        const double* weight = nullptr;
        if (!sample_weight.is_none()) {
            held = sample_weight.cast<adapters::CArray>();
            if (held.ndim() != 1 || static_cast<std::size_t>(held.shape(0)) != sparse_x->view.n)
                throw py::value_error("fit: sample_weight must hold one value per sample (" +
                                      std::to_string(sparse_x->view.n) + ")");
            weight = held.data();
        }
        bindings::without_gil([&] { km.fit_sparse_from(sparse_x->view, start, weight); });
        return;
    }
    const InputArray X = Xobj.cast<InputArray>();
    const adapters::MatrixInput in = adapters::read_matrix(X, "fit");
    const std::vector<double> start = starting_centroids(init, in.view.m);
    if (sample_weight.is_none()) {
        bindings::without_gil([&] { km.fit_from_centroids(in.view, start); });
        return;
    }
    adapters::CArray w = sample_weight.cast<adapters::CArray>();
    if (w.ndim() != 1 || static_cast<std::size_t>(w.shape(0)) != in.view.n)
        throw py::value_error("fit: sample_weight must hold one value per sample (" +
                              std::to_string(in.view.n) + ")");
    bindings::without_gil([&] { km.fit_weighted_from(in.view, start, w.data()); });
}

// Distances (n, n_clusters) of a sparse X to the centroids of a fitted KMeans.
py::array_t<double> sparse_transform(KMeans& km, const py::object& X) {
    const auto sparse_x = read_sparse_rows(X);
    const std::vector<double> d =
        bindings::without_gil([&] { return km.transform_sparse(sparse_x->view); });
    const std::size_t n = sparse_x->view.n, k = n ? d.size() / n : 0;
    py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
    std::copy(d.begin(), d.end(), out.mutable_data());
    return out;
}

}  // namespace

void register_cluster(py::module_& m) {
    m.def("kmeans_sparse_transform", &sparse_transform, py::arg("kmeans"), py::arg("X"),
          py::call_guard<bindings::NativeCall>(),
          "Euclidean distances (n_samples, n_clusters) of a SciPy CSR or CSC X to the\n"
          "centroids of a fitted KMeans, read without densifying X.");
    m.def("kmeans_predict", &predict_labels, py::arg("kmeans"), py::arg("X"),
          py::call_guard<bindings::NativeCall>(),
          "Nearest-centroid labels (int32) of a fitted KMeans, those of predict; X (dense,\n"
          "or a SciPy CSR or CSC matrix) holding NaN or infinity raises ValueError.");
    m.def("kmeans_labels_inertia", &labels_inertia, py::arg("kmeans"), py::arg("X"),
          py::arg("sample_weight") = py::none(), py::call_guard<bindings::NativeCall>(),
          "(labels, inertia) of X under a fitted KMeans: the int32 nearest-centroid labels\n"
          "(those of predict) and the sum of squared distances to the labelled centroids,\n"
          "each times its sample weight when sample_weight (n values) is given. X: dense,\n"
          "or a SciPy CSR or CSC matrix.");
    m.def("kmeans_fit_from", &fit_from, py::arg("kmeans"), py::arg("X"), py::arg("init"),
          py::arg("sample_weight") = py::none(), py::call_guard<bindings::NativeCall>(),
          "Fits a KMeans from given starting centroids instead of k-means++ seeds: init is\n"
          "(n_clusters, n_features), finite. The iterations are those of fit; with\n"
          "sample_weight (n finite, non-negative values, positive sum) every centroid is the\n"
          "weighted mean of its cluster. X: dense, or a SciPy CSR or CSC matrix (fitted by\n"
          "Elkan iterations for ELKAN, else Lloyd iterations, on its sparse rows).");
    m.def(
        "kmeans_n_iter", [](const KMeans& km) { return km.get_n_iter(); }, py::arg("kmeans"),
        "Iterations run by the last fit (0 before the first).");
    m.def(
        "kmeans_record_iterations", [](KMeans& km, bool on) { km.set_record_iterations(on); },
        py::arg("kmeans"), py::arg("on"),
        "Whether the fits to come keep a per-iteration record (kmeans_iteration_record).");
    m.def(
        "kmeans_iteration_record",
        [](const KMeans& km) {
            const KMeans::IterationRecord& r = km.get_iteration_record();
            auto array = [](const std::vector<double>& v) {
                return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
            };
            return py::make_tuple(array(r.inertia), array(r.shift), r.stop);
        },
        py::arg("kmeans"),
        "(inertia, shift, stop) of the last recorded fit: the inertia after each assignment\n"
        "of the iteration phase, the Lloyd phase's centroid shift after each update, and why\n"
        "it stopped (0 max_iter, 1 no label changed, 2 shift at most tol).");
}

}  // namespace native
}  // namespace quorbin
