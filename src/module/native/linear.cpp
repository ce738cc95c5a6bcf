// Predictions of the least-squares models together with whether they came out
// finite, iteration counts of the iteratively fitted linear models, which the
// core classes record but c_quorbin_core does not report, and the decision
// values of a logistic model and the classes it predicts.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/blas.hpp"
#include "core/matrix_utils.hpp"
#include "core/parallel.hpp"
#include "core/validation.hpp"
#include "linear/elasticnet_regression.hpp"
#include "linear/lasso_regression.hpp"
#include "linear/linear_predict.hpp"
#include "logistic/logistic_regression.hpp"
#include "logistic/sigmoid.hpp"
#include "module/common/array_adapters.hpp"
#include "module/native/native_module.hpp"

namespace quorbin {
namespace native {

namespace {

// X w + b of a fitted logistic model: the decision value of every sample.
adapters::OutputArray logistic_decision(const LogisticRegression& model,
                                        const adapters::InputArray& X) {
    const adapters::MatrixInput in = adapters::read_matrix(X, "decision_function");
    const std::vector<double>& w = model.get_weights();
    if (w.empty()) throw std::invalid_argument("LogisticRegression is not fitted: call fit first");
    check_feature_count(in.view.m, w.size());
    check_int32_sizes(in.view.n, in.view.m);
    const std::vector<double> scores = linear_predict(in.view, w, model.get_bias());
    return adapters::vector_1d(scores, scores.size());
}

// The sample matrix of a prediction: n x m, feature-major (Fortran order,
// leading dimension n) or sample-major (C order, leading dimension m).
struct Samples {
    const double* data;
    std::size_t n, m;
    bool sample_major;
};

// X w + b of every sample into out (n values), with whether every value was
// finite. A Fortran-ordered X goes to one matrix-vector product over all of
// it, which OpenBLAS spreads over its own threads and streams column by
// column; a C-ordered X is read row by row, row blocks in parallel. The
// values are checked in blocks (a pass over n values, not over X), and
// then(begin, end) runs on each block right after, while it is in cache.
template <class Then>
bool decision_values(const Samples& X, const double* w, double b, double* out, Then&& then) {
    const std::size_t n = X.n, m = X.m;
    constexpr std::size_t kRows = 8192;
    if (!X.sample_major) {
        std::fill(out, out + n, b);
        if (m > 0)
            cblas_dgemv(CblasColMajor, CblasNoTrans, static_cast<int>(n), static_cast<int>(m), 1.0,
                        X.data, static_cast<int>(n), w, 1, 1.0, out, 1);
    }
    std::vector<unsigned char> bad((n + kRows - 1) / kRows, 0);
    parallel_blocks(n, kRows, [&](std::size_t begin, std::size_t end) {
        if (X.sample_major) {
            // Each sample's row is contiguous: one ordered dot product per row.
            for (std::size_t i = begin; i < end; ++i)
                out[i] = b + ordered_dot(X.data + i * m, w, m);
        }
        bad[begin / kRows] = !block_all_finite(out + begin, end - begin);
        then(begin, end);
    });
    return std::find(bad.begin(), bad.end(), 1) == bad.end();
}

// One model: class 1 where X w + b > 0, else class 0 (NaN gives 0), written
// as table[class] (8-byte values: the indices themselves or the classes'
// labels). The decision values are computed into the output's own memory
// (8 bytes per sample either way) and turned into classes in place, block by
// block. Returns whether every value was finite.
bool binary_classes(const LogisticRegression& model, const Samples& X, const std::int64_t* table,
                    std::int64_t* out) {
    double* values = reinterpret_cast<double*>(static_cast<void*>(out));
    return decision_values(X, model.get_weights().data(), model.get_bias(), values,
                           [&](std::size_t begin, std::size_t end) {
                               for (std::size_t i = begin; i < end; ++i) {
                                   double v;
                                   std::memcpy(&v, out + i, sizeof v);
                                   out[i] = table[v > 0.0 ? 1 : 0];
                               }
                           });
}

// The decision values X w_k + b_k of every model, rows in blocks in
// parallel: body(begin, len, S) receives each block's values as a len x
// (number of models) column-major array. Returns whether all were finite.
template <class Body>
bool over_score_blocks(const std::vector<const LogisticRegression*>& models, const Samples& X,
                       Body&& body) {
    const std::size_t n = X.n, m = X.m, classes = models.size();
    std::vector<double> W(m * classes);  // m x classes, column-major
    for (std::size_t k = 0; k < classes; ++k)
        std::copy(models[k]->get_weights().begin(), models[k]->get_weights().end(),
                  W.begin() + static_cast<std::ptrdiff_t>(k * m));
    constexpr std::size_t kRows = 2048;
    const std::size_t blocks = (n + kRows - 1) / kRows;
    std::vector<unsigned char> bad(blocks, 0);
    parallel_blocks(n, kRows, [&](std::size_t begin, std::size_t end) {
        const std::size_t len = end - begin;
        std::vector<double> S(len * classes);  // len x classes, column-major
        for (std::size_t k = 0; k < classes; ++k)
            std::fill(S.begin() + static_cast<std::ptrdiff_t>(k * len),
                      S.begin() + static_cast<std::ptrdiff_t>((k + 1) * len),
                      models[k]->get_bias());
        if (X.sample_major) {
            // Each sample's row is contiguous: one dot product per row and class.
            for (std::size_t i = 0; i < len; ++i) {
                const double* row = X.data + (begin + i) * m;
                for (std::size_t k = 0; k < classes; ++k)
                    S[k * len + i] += ordered_dot(row, W.data() + k * m, m);
            }
        } else if (m > 0) {
            cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(len),
                        static_cast<int>(classes), static_cast<int>(m), 1.0, X.data + begin,
                        static_cast<int>(n), W.data(), static_cast<int>(m), 1.0, S.data(),
                        static_cast<int>(len));
        }
        bad[begin / kRows] = !block_all_finite(S.data(), S.size());
        body(begin, len, S.data());
    });
    return std::find(bad.begin(), bad.end(), 1) == bad.end();
}

// Several models, one per class: of each sample the class k of the first
// largest X w_k + b_k, a NaN value winning as in numpy.argmax, written as
// table[k].
bool one_vs_rest_classes(const std::vector<const LogisticRegression*>& models, const Samples& X,
                         const std::int64_t* table, std::int64_t* out) {
    const std::size_t classes = models.size();
    return over_score_blocks(models, X, [&](std::size_t begin, std::size_t len, const double* S) {
        for (std::size_t i = 0; i < len; ++i) {
            std::int64_t index = 0;
            double best = S[i];
            if (best == best) {
                for (std::size_t k = 1; k < classes; ++k) {
                    const double v = S[k * len + i];
                    if (v != v) {
                        index = static_cast<std::int64_t>(k);
                        break;
                    }
                    if (v > best) {
                        best = v;
                        index = static_cast<std::int64_t>(k);
                    }
                }
            }
            out[begin + i] = table[index];
        }
    });
}

// The models of a prediction and its samples, checked: one binary model or
// one per class (three or more), all fitted on X's feature count; X read in
// place in either memory order.
struct Prediction {
    std::vector<const LogisticRegression*> models;
    Samples samples;
};

// X of a prediction, read in place in either memory order.
Samples read_samples(const adapters::InputArray& X) {
    if (X.ndim() != 2) throw std::invalid_argument("predict: X must be a 2-dimensional array");
    const int flags = X.flags();
    const bool feature_major = (flags & py::array::f_style) != 0;
    if (!feature_major && !(flags & py::array::c_style))
        throw std::invalid_argument("predict: X must be C- or Fortran-contiguous");
    return {X.data(), static_cast<std::size_t>(X.shape(0)), static_cast<std::size_t>(X.shape(1)),
            !feature_major};
}

Prediction read_prediction(const py::sequence& estimators, const adapters::InputArray& X) {
    Prediction p{{}, read_samples(X)};
    for (const py::handle item : estimators)
        p.models.push_back(&item.cast<const LogisticRegression&>());
    if (p.models.empty() || p.models.size() == 2)
        throw std::invalid_argument(
            "logistic prediction: expected one binary model or one model per class "
            "(three or more)");
    for (const LogisticRegression* model : p.models) {
        if (!model->is_fitted())
            throw std::invalid_argument("LogisticRegression is not fitted: call fit first");
        check_feature_count(p.samples.m, model->get_weights().size());
    }
    check_int32_sizes(p.samples.n, p.samples.m);
    return p;
}

// Fits a LogisticRegression on class codes: sample i is of class 1 when
// codes[i] == positive, else of class 0.
void logistic_fit_codes(LogisticRegression& model, const adapters::InputArray& X,
                        const py::array_t<std::uint8_t, py::array::c_style>& codes, int positive) {
    const adapters::MatrixInput in = adapters::read_matrix(X, "fit");
    if (codes.ndim() != 1 || static_cast<std::size_t>(codes.shape(0)) != in.view.n)
        throw std::invalid_argument("logistic_fit_codes: codes must hold one value per row of X");
    if (positive < 0 || positive > 255)
        throw std::invalid_argument("logistic_fit_codes: positive must be a code from 0 to 255");
    model.fit_codes(in.view, codes.data(), static_cast<std::uint8_t>(positive));
}

// The predicted classes of a fitted binary model or of one-vs-rest models
// (one per class), with whether every decision value was finite: as int64
// indices, or as the classes' labels when `labels` (float64 or int64, one
// per class) is given, so that no gather follows.
py::tuple logistic_predict_indices(const py::sequence& estimators, const adapters::InputArray& X,
                                   const py::object& labels) {
    const Prediction p = read_prediction(estimators, X);
    const std::size_t classes = p.models.size() == 1 ? 2 : p.models.size();
    // The output's 8-byte value of each class.
    std::vector<std::int64_t> table(classes);
    py::array out;
    if (labels.is_none()) {
        for (std::size_t k = 0; k < classes; ++k) table[k] = static_cast<std::int64_t>(k);
        out = py::array_t<std::int64_t>(static_cast<py::ssize_t>(p.samples.n));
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
        const auto n = static_cast<py::ssize_t>(p.samples.n);
        out = real ? py::array(py::array_t<double>(n)) : py::array(py::array_t<std::int64_t>(n));
    }
    if (p.samples.n == 0) return py::make_tuple(out, true);
    auto* values = static_cast<std::int64_t*>(out.mutable_data());
    const bool finite = p.models.size() == 1
                            ? binary_classes(*p.models[0], p.samples, table.data(), values)
                            : one_vs_rest_classes(p.models, p.samples, table.data(), values);
    return py::make_tuple(out, finite);
}

// The class probabilities (n, C) of a fitted binary model (1 - s, s with s
// the sigmoid of X w + b) or of one-vs-rest models (each model's sigmoid,
// normalised to sum to 1 per sample), with whether every decision value was
// finite.
py::tuple logistic_predict_proba(const py::sequence& estimators, const adapters::InputArray& X) {
    const Prediction p = read_prediction(estimators, X);
    const std::size_t models = p.models.size();
    const std::size_t classes = models == 1 ? 2 : models;
    py::array_t<double> proba(
        {static_cast<py::ssize_t>(p.samples.n), static_cast<py::ssize_t>(classes)});
    if (p.samples.n == 0) return py::make_tuple(proba, true);
    double* out = proba.mutable_data();
    const bool finite = over_score_blocks(p.models, p.samples,
                                          [&](std::size_t begin, std::size_t len, const double* S) {
                                              for (std::size_t i = 0; i < len; ++i) {
                                                  double* row = out + (begin + i) * classes;
                                                  if (models == 1) {
                                                      const double s = sigmoid(S[i]);
                                                      row[0] = 1.0 - s;
                                                      row[1] = s;
                                                      continue;
                                                  }
                                                  double sum = 0.0;
                                                  for (std::size_t k = 0; k < classes; ++k) {
                                                      row[k] = sigmoid(S[k * len + i]);
                                                      sum += row[k];
                                                  }
                                                  for (std::size_t k = 0; k < classes; ++k)
                                                      row[k] /= sum;
                                              }
                                          });
    return py::make_tuple(proba, finite);
}

// X w + b of a linear model with weights w (m values) and bias b, for a C- or
// Fortran-ordered float64 X (n, m), with whether every value was finite.
py::tuple linear_predict_checked(const adapters::InputArray& X,
                                 const py::array_t<double, py::array::c_style>& weights,
                                 double bias) {
    const Samples samples = read_samples(X);
    if (weights.ndim() != 1) throw std::invalid_argument("predict: weights must be 1-dimensional");
    check_feature_count(samples.m, static_cast<std::size_t>(weights.shape(0)));
    check_int32_sizes(samples.n, samples.m);
    py::array_t<double> result(static_cast<py::ssize_t>(samples.n));
    if (samples.n == 0) return py::make_tuple(result, true);
    const bool finite = decision_values(samples, weights.data(), bias, result.mutable_data(),
                                        [](std::size_t, std::size_t) {});
    return py::make_tuple(result, finite);
}

}  // namespace

void register_linear(py::module_& m) {
    m.def("linear_predict", &linear_predict_checked, py::arg("X"), py::arg("weights"),
          py::arg("bias"), py::call_guard<bindings::NativeCall>(),
          "(values, finite) for a C- or Fortran-ordered float64 X (n, m): X w + b (shape\n"
          "(n,)) for m weights w and the bias b, and whether every value was finite.");
    m.def("logistic_decision", &logistic_decision, py::arg("estimator"), py::arg("X"),
          py::call_guard<bindings::NativeCall>(),
          "Decision values X w + b (shape (n,)) of a fitted LogisticRegression; NaN or\n"
          "infinity in X show in the result.");
    m.def("logistic_fit_codes", &logistic_fit_codes, py::arg("estimator"), py::arg("X"),
          py::arg("codes"), py::arg("positive"), py::call_guard<bindings::NativeCall>(),
          "Fits a LogisticRegression on X (n, m) and n uint8 class codes: a sample is\n"
          "of class 1 when its code equals `positive`, else of class 0. NaN or infinity in\n"
          "X raise ValueError; the model is unchanged when the fit fails.");
    m.def("logistic_predict_proba", &logistic_predict_proba, py::arg("estimators"), py::arg("X"),
          py::call_guard<bindings::NativeCall>(),
          "(proba, finite) for a C- or Fortran-ordered float64 X: class probabilities\n"
          "(n, C) of one fitted binary LogisticRegression (1 - s, s for s the sigmoid of\n"
          "X w + b) or of one model per class (the sigmoids normalised per sample), and\n"
          "whether every decision value was finite.");
    m.def("logistic_predict_indices", &logistic_predict_indices, py::arg("estimators"),
          py::arg("X"), py::arg("labels") = py::none(), py::call_guard<bindings::NativeCall>(),
          "(classes, finite) for a C- or Fortran-ordered float64 X: the predicted class index\n"
          "(int64, shape (n,)) of one fitted binary LogisticRegression (1 where X w + b > 0)\n"
          "or of one model per class (the first largest X w_k + b_k), or labels[index] when\n"
          "labels (float64 or int64, one entry per class) is given, and whether every\n"
          "decision value was finite.");
    m.def(
        "penalized_n_iter", [](const LassoRegression& e) { return e.get_n_iter(); },
        py::arg("estimator"),
        "Solver (FISTA or ADMM) iterations of the last successful fit (0 before).");
    m.def(
        "penalized_n_iter", [](const ElasticnetRegression& e) { return e.get_n_iter(); },
        py::arg("estimator"));
    m.def(
        "logistic_n_iter", [](const LogisticRegression& e) { return e.get_n_iter(); },
        py::arg("estimator"),
        "Minimiser (L-BFGS or Newton) iterations of the last successful fit (0 before).");
}

}  // namespace native
}  // namespace quorbin
