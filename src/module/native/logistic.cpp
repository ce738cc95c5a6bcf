// The front's logistic regression: scikit-learn's model (binomial for two
// classes, multinomial for more, weighted samples, an unpenalised intercept
// or none) fitted by the native minimisers, and its predictions from the
// coefficients, X read in place in either memory order.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/validation.hpp"
#include "logistic/logistic_model.hpp"
#include "logistic/sigmoid.hpp"
#include "module/common/array_adapters.hpp"
#include "module/common/sparse_adapter.hpp"
#include "module/native/native_module.hpp"
#include "module/native/prediction.hpp"
#include "sparse/sparse_ops.hpp"

namespace quorbin {
namespace native {

namespace {

using CDoubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// (coef (K, m), intercept (K,), iterations, converged, record) of
// scikit-learn's logistic model on X (C- or Fortran-ordered, read in place),
// class codes 0 ... classes - 1 and optional sample weights; record is the
// (value, gradient measure) of every iteration when asked, else None.
py::tuple logistic_model_fit(const py::object& X_in,
                             const py::array_t<std::int32_t, py::array::c_style>& codes,
                             int classes, const py::object& sample_weight, double C,
                             bool fit_intercept, const std::string& solver, double tol,
                             int max_iter, double l2, double l1, const py::object& start,
                             bool record) {
    // A SciPy CSR/CSC matrix is read through its checked arrays (every index
    // in range, no duplicates, finite values), never densified.
    const bool is_sparse = adapters::is_compressed(X_in);
    adapters::SparseInput sparse_X;
    adapters::InputArray X;
    if (is_sparse)
        sparse_X = adapters::read_compressed(X_in);
    else if (!(X = adapters::InputArray::ensure(X_in)))
        throw py::type_error("fit: X must be a numeric array or a SciPy CSR/CSC matrix");
    if (!is_sparse && X.ndim() != 2)
        throw std::invalid_argument("fit: X must be a 2-dimensional array");
    const auto n = is_sparse ? sparse_X.view.n : static_cast<std::size_t>(X.shape(0));
    const auto m = is_sparse ? sparse_X.view.m : static_cast<std::size_t>(X.shape(1));
    // Read in place in either memory order; other layouts are copied once.
    const bool feature_major = !is_sparse && (X.flags() & py::array::f_style) != 0;
    const bool sample_major = !is_sparse && !feature_major && (X.flags() & py::array::c_style) != 0;
    // (A default-made pybind11 array is an empty array, not a null handle:
    // whether a copy was made is told by the layout flags.)
    adapters::FortranArray copy;
    if (!is_sparse && !feature_major && !sample_major) copy = adapters::FortranArray::ensure(X);
    const double* data = is_sparse                       ? nullptr
                         : feature_major || sample_major ? X.data()
                                                         : copy.data();
    if (codes.ndim() != 1 || static_cast<std::size_t>(codes.shape(0)) != n)
        throw std::invalid_argument("fit: the class codes must hold one value per row of X");
    if (classes < 2) throw std::invalid_argument("fit: needs at least 2 classes");
    for (std::size_t i = 0; i < n; ++i)
        if (codes.data()[i] < 0 || codes.data()[i] >= classes)
            throw std::invalid_argument("fit: a class code is out of range");
    if (solver != "lbfgs" && solver != "newton-cg" && solver != "proximal")
        throw std::invalid_argument("fit: unknown solver '" + solver + "'");
    if (max_iter < 0 || !(tol >= 0.0))
        throw std::invalid_argument("fit: max_iter and tol must be non-negative");
    CDoubles weights;
    LogisticProblem problem;
    problem.X = MatrixView(data, n, m);
    problem.sample_major = sample_major;
    if (is_sparse) problem.sparse = &sparse_X.view;
    problem.codes = codes.data();
    problem.classes = classes;
    problem.fit_intercept = fit_intercept;
    problem.C = C;
    problem.l2 = l2;
    problem.l1 = l1;
    if (!sample_weight.is_none()) {
        weights = CDoubles::ensure(sample_weight);
        if (!weights || weights.ndim() != 1 || static_cast<std::size_t>(weights.shape(0)) != n)
            throw std::invalid_argument("fit: sample_weight must hold one value per row of X");
        for (std::size_t i = 0; i < n; ++i)
            if (!(weights.data()[i] >= 0.0) || !std::isfinite(weights.data()[i]))
                throw std::invalid_argument("fit: sample weights must be finite and non-negative");
        problem.weights = weights.data();
    }
    LogisticFitSettings settings;
    settings.newton = solver == "newton-cg";
    settings.proximal = solver == "proximal";
    settings.max_iter = max_iter;
    settings.tol = tol;
    // The starting point: K rows of the m weights, then the intercept when
    // fitted, in one flat array.
    std::vector<double> initial;
    if (!start.is_none()) {
        const auto given = CDoubles::ensure(start);
        const std::size_t outputs = classes <= 2 ? 1 : static_cast<std::size_t>(classes);
        const std::size_t expected = outputs * (m + (fit_intercept ? 1 : 0));
        if (!given || given.ndim() != 1 || static_cast<std::size_t>(given.shape(0)) != expected)
            throw std::invalid_argument("fit: the starting point must hold " +
                                        std::to_string(expected) + " values");
        initial.assign(given.data(), given.data() + expected);
        for (const double v : initial)
            if (!std::isfinite(v))
                throw std::invalid_argument("fit: the starting point must be finite");
        settings.start = &initial;
    }
    std::vector<double> trace;
    if (record)
        settings.observer = [&trace](int, double value, double measure) {
            trace.push_back(value);
            trace.push_back(measure);
        };
    const LogisticFit fit =
        bindings::without_gil([&] { return fit_logistic_model(problem, settings); });
    const auto K = static_cast<py::ssize_t>(fit.outputs);
    py::array_t<double> coef({K, static_cast<py::ssize_t>(m)});
    py::array_t<double> intercept(K);
    for (std::size_t k = 0; k < fit.outputs; ++k) {
        const double* row = fit.theta.data() + k * fit.stride;
        if (m) std::memcpy(coef.mutable_data() + k * m, row, m * sizeof(double));
        intercept.mutable_data()[k] = fit_intercept ? row[m] : 0.0;
    }
    py::object steps = py::none();
    if (record) {
        py::array_t<double> rows({static_cast<py::ssize_t>(trace.size() / 2), py::ssize_t{2}});
        if (!trace.empty())
            std::memcpy(rows.mutable_data(), trace.data(), trace.size() * sizeof(double));
        steps = rows;
    }
    return py::make_tuple(coef, intercept, fit.iterations, fit.converged, steps);
}

// X of a prediction: a float64 array read in place in either memory order,
// or a SciPy CSR/CSC matrix read through its checked arrays (a CSC one copied
// once into the CSR layout, whose rows the passes read). Not copyable:
// `samples` may point into it.
struct PredictionInput {
    Samples samples{nullptr, 0, 0, false};
    adapters::InputArray dense;
    adapters::SparseInput sparse;
    CompressedMatrix csr_copy;
    CompressedView csr;

    explicit PredictionInput(const py::object& X) {
        if (!adapters::is_compressed(X)) {
            if (!(dense = adapters::InputArray::ensure(X)))
                throw py::type_error(
                    "predict: X must be a numeric array or a SciPy CSR/CSC matrix");
            samples = read_samples(dense);
            return;
        }
        sparse = adapters::read_compressed(X);
        if (sparse.view.by_rows) {
            csr = sparse.view;
        } else {
            csr_copy = sparse::other_layout(sparse.view);
            csr = csr_copy.view();
        }
        samples = Samples{nullptr, csr.n, csr.m, false, &csr};
    }
    PredictionInput(const PredictionInput&) = delete;
    PredictionInput& operator=(const PredictionInput&) = delete;
};

// The coefficients of a prediction: K x m (K = 1 for a binomial model) and K
// intercepts, checked against X.
struct Coefficients {
    CDoubles coef, intercept;
    std::size_t K;
};

Coefficients read_coefficients(const py::object& coef, const py::object& intercept,
                               const Samples& X) {
    Coefficients c{CDoubles::ensure(coef), CDoubles::ensure(intercept), 0};
    if (!c.coef || !c.intercept || c.coef.ndim() != 2 || c.intercept.ndim() != 1 ||
        c.coef.shape(0) < 1 || c.coef.shape(0) == 2 || c.intercept.shape(0) != c.coef.shape(0))
        throw std::invalid_argument(
            "logistic prediction: coef must be (1, m) or (K, m) with K >= 3, and intercept "
            "must hold one value per row of coef");
    check_feature_count(X.m, static_cast<std::size_t>(c.coef.shape(1)));
    if (!X.sparse) check_int32_sizes(X.n, X.m);  // BLAS sizes; the sparse passes use none
    c.K = static_cast<std::size_t>(c.coef.shape(0));
    return c;
}

// The predicted class of every sample, written as table[class] into values
// (see logistic_model_predict); whether every decision value was finite.
bool predict_into(const Samples& samples, const Coefficients& c,
                  const std::vector<std::int64_t>& table, std::int64_t* values) {
    const double* coef = c.coef.data();
    const double* intercept = c.intercept.data();
    if (c.K == 1) {
        // The decision values are computed into the output's own memory (8
        // bytes per sample either way) and turned into classes in place.
        double* scores = reinterpret_cast<double*>(static_cast<void*>(values));
        return decision_values(samples, coef, intercept[0], scores,
                               [&](std::size_t begin, std::size_t end) {
                                   for (std::size_t i = begin; i < end; ++i) {
                                       double v;
                                       std::memcpy(&v, values + i, sizeof v);
                                       values[i] = table[v > 0.0 ? 1 : 0];
                                   }
                               });
    }
    return over_score_blocks(coef, intercept, c.K, samples,
                             [&](std::size_t begin, std::size_t len, const double* S) {
                                 for (std::size_t i = 0; i < len; ++i) {
                                     std::size_t index = 0;
                                     double best = S[i];
                                     if (best == best) {
                                         for (std::size_t k = 1; k < c.K; ++k) {
                                             const double v = S[k * len + i];
                                             if (v != v) {
                                                 index = k;
                                                 break;
                                             }
                                             if (v > best) {
                                                 best = v;
                                                 index = k;
                                             }
                                         }
                                     }
                                     values[begin + i] = table[index];
                                 }
                             });
}

// The class probabilities of every sample into out (n x classes,
// sample-major); whether every decision value was finite.
bool proba_into(const Samples& samples, const Coefficients& c, double* out) {
    const std::size_t classes = c.K == 1 ? 2 : c.K;
    return over_score_blocks(c.coef.data(), c.intercept.data(), c.K, samples,
                             [&](std::size_t begin, std::size_t len, const double* S) {
                                 for (std::size_t i = 0; i < len; ++i) {
                                     double* row = out + (begin + i) * classes;
                                     if (c.K == 1) {
                                         const double s = sigmoid(S[i]);
                                         row[0] = 1.0 - s;
                                         row[1] = s;
                                         continue;
                                     }
                                     double top = S[i];
                                     for (std::size_t k = 1; k < c.K; ++k)
                                         top = std::max(top, S[k * len + i]);
                                     double sum = 0.0;
                                     for (std::size_t k = 0; k < c.K; ++k) {
                                         row[k] = std::exp(S[k * len + i] - top);
                                         sum += row[k];
                                     }
                                     for (std::size_t k = 0; k < c.K; ++k) row[k] /= sum;
                                 }
                             });
}

// The predicted classes (class 1 where the binomial decision value is
// positive, else the first largest of the K multinomial ones, NaN winning as
// in numpy.argmax) with whether every decision value was finite: as int64
// indices, or as the classes' labels when `labels` (float64 or int64, one
// per class) is given, so that no gather follows.
py::tuple logistic_model_predict(const py::object& X, const py::object& coef,
                                 const py::object& intercept, const py::object& labels) {
    const PredictionInput input(X);
    const Samples& samples = input.samples;
    const Coefficients c = read_coefficients(coef, intercept, samples);
    const std::size_t classes = c.K == 1 ? 2 : c.K;
    // The output's 8-byte value of each class.
    std::vector<std::int64_t> table(classes);
    py::array out;
    const auto n = static_cast<py::ssize_t>(samples.n);
    if (labels.is_none()) {
        for (std::size_t k = 0; k < classes; ++k) table[k] = static_cast<std::int64_t>(k);
        out = py::array_t<std::int64_t>(n);
    } else {
        const auto given = py::array::ensure(labels);
        const bool real = given && py::isinstance<py::array_t<double>>(given);
        const bool integer = given && py::isinstance<py::array_t<std::int64_t>>(given);
        if (!(real || integer) || given.ndim() != 1 ||
            static_cast<std::size_t>(given.shape(0)) != classes)
            throw std::invalid_argument(
                "logistic prediction: labels must be a float64 or int64 array with one entry "
                "per class");
        for (std::size_t k = 0; k < classes; ++k)
            std::memcpy(&table[k], given.data(static_cast<py::ssize_t>(k)), sizeof(std::int64_t));
        out = real ? py::array(py::array_t<double>(n)) : py::array(py::array_t<std::int64_t>(n));
    }
    if (samples.n == 0) return py::make_tuple(out, true);
    auto* values = static_cast<std::int64_t*>(out.mutable_data());
    const bool finite =
        bindings::without_gil([&] { return predict_into(samples, c, table, values); });
    return py::make_tuple(out, finite);
}

// The class probabilities (n, C): (1 - s, s) for s the sigmoid of the
// binomial decision value, or the softmax of the K multinomial ones, with
// whether every decision value was finite.
py::tuple logistic_model_proba(const py::object& X, const py::object& coef,
                               const py::object& intercept) {
    const PredictionInput input(X);
    const Samples& samples = input.samples;
    const Coefficients c = read_coefficients(coef, intercept, samples);
    const std::size_t classes = c.K == 1 ? 2 : c.K;
    py::array_t<double> proba(
        {static_cast<py::ssize_t>(samples.n), static_cast<py::ssize_t>(classes)});
    if (samples.n == 0) return py::make_tuple(proba, true);
    double* out = proba.mutable_data();
    const bool finite = bindings::without_gil([&] { return proba_into(samples, c, out); });
    return py::make_tuple(proba, finite);
}

// The decision values (n, K) X coef^T + intercept, with whether every one
// was finite.
py::tuple logistic_model_scores(const py::object& X, const py::object& coef,
                                const py::object& intercept) {
    const PredictionInput input(X);
    const Samples& samples = input.samples;
    const Coefficients c = read_coefficients(coef, intercept, samples);
    py::array_t<double> scores(
        {static_cast<py::ssize_t>(samples.n), static_cast<py::ssize_t>(c.K)});
    if (samples.n == 0) return py::make_tuple(scores, true);
    double* out = scores.mutable_data();
    const std::size_t K = c.K;
    const bool finite = bindings::without_gil([&] {
        return over_score_blocks(c.coef.data(), c.intercept.data(), K, samples,
                                 [&](std::size_t begin, std::size_t len, const double* S) {
                                     for (std::size_t i = 0; i < len; ++i)
                                         for (std::size_t k = 0; k < K; ++k)
                                             out[(begin + i) * K + k] = S[k * len + i];
                                 });
    });
    return py::make_tuple(scores, finite);
}

}  // namespace

void register_logistic(py::module_& m) {
    m.def("logistic_model_fit", &logistic_model_fit, py::arg("X"), py::arg("codes"),
          py::arg("classes"), py::arg("sample_weight"), py::arg("C"), py::arg("fit_intercept"),
          py::arg("solver"), py::arg("tol"), py::arg("max_iter"), py::arg("l2") = 1.0,
          py::arg("l1") = 0.0, py::arg("start") = py::none(), py::arg("record") = false,
          py::call_guard<bindings::NativeCall>(),
          "(coef, intercept, n_iter, converged, record): logistic regression on X (n, m;\n"
          "C- or Fortran-ordered float64 read in place, or a SciPy CSR/CSC matrix read\n"
          "through its checked entries) and int32 class codes 0 ...\n"
          "classes - 1, minimising (1 / S) sum_i w_i loss_i + (l2 / (2 C S)) ||W||^2 +\n"
          "(l1 / (C S)) ||W||_1 (S the sum of the weights w, all 1 for sample_weight None;\n"
          "intercepts unpenalised): one binomial output for 2 classes (coef (1, m)), else\n"
          "one softmax output per class (coef (classes, m)). solver 'lbfgs', 'newton-cg'\n"
          "or 'proximal' (proximal Newton, required when l1 > 0); the run stops once the\n"
          "largest |entry| of the (least-norm sub)gradient is at most tol (L-BFGS also\n"
          "when an iteration no longer lowers the objective), or after max_iter\n"
          "iterations. start: None (zero) or the flat starting point, per output the m\n"
          "weights then the intercept when fitted. record True: record is an (n_iter, 2)\n"
          "array of the objective and that gradient measure after every iteration, else\n"
          "None. Non-finite values in X or in the result raise RuntimeError.");
    m.def("logistic_model_predict", &logistic_model_predict, py::arg("X"), py::arg("coef"),
          py::arg("intercept"), py::arg("labels") = py::none(),
          py::call_guard<bindings::NativeCall>(),
          "(classes, finite) for a C- or Fortran-ordered float64 X or a SciPy CSR/CSC\n"
          "matrix: the predicted class index\n"
          "(int64, shape (n,)) of a logistic model with coef (1, m) (1 where X w + b > 0) or\n"
          "(K, m) (the first largest X w_k + b_k), or labels[index] when labels (float64 or\n"
          "int64, one entry per class) is given, and whether every decision value was\n"
          "finite.");
    m.def("logistic_model_proba", &logistic_model_proba, py::arg("X"), py::arg("coef"),
          py::arg("intercept"), py::call_guard<bindings::NativeCall>(),
          "(proba, finite) for a C- or Fortran-ordered float64 X or a SciPy CSR/CSC\n"
          "matrix: the class probabilities\n"
          "(n, C) of a logistic model with coef (1, m) (1 - s, s for s the sigmoid of X w + b)\n"
          "or (K, m) (the softmax of X W^T + b), and whether every decision value was finite.");
    m.def("logistic_model_scores", &logistic_model_scores, py::arg("X"), py::arg("coef"),
          py::arg("intercept"), py::call_guard<bindings::NativeCall>(),
          "(scores, finite): the decision values X coef^T + intercept (n, K) of a logistic\n"
          "model with coef (K, m), and whether every one was finite.");
}

}  // namespace native
}  // namespace quorbin
