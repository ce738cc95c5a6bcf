// The lasso and the elastic net as scikit-learn fits them: an intercept that
// no penalty touches, found by centring the columns of X and y. The core
// classes centre implicitly (inside their Gram matrix and products), so the
// caller's X is read in place, never copied or written.
// Also the front's fits of least squares, ridge, lasso and elastic net with
// sample weights and an optional intercept, which run on the weighted moments
// of the data (linear/weighted_fits.hpp).
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "linear/elasticnet_regression.hpp"
#include "linear/lasso_regression.hpp"
#include "linear/weighted_fits.hpp"
#include "module/common/array_adapters.hpp"
#include "module/common/sparse_adapter.hpp"
#include "module/native/native_module.hpp"

namespace quorbin {
namespace native {

namespace {

// Turns Python arguments into solver calls and solver results into tuples. The centred fit passes
// its arrays straight to the estimator, which keeps the result itself. The weighted fits share one
// path: check the settings, gather X, y and weights with read_weighted, run the solver through
// on_x with the GIL released, then build the tuple once the GIL is held again. Work on Python
// objects therefore has to stay outside the without_gil lambdas, and the gathered inputs must
// outlive them, since the solvers read through plain views and pointers.
template <class Model>
void fit_centred(Model& model, const adapters::InputArray& X, const adapters::InputArray& y) {
    // X is read before y because its row count is what read_targets needs. Both locals stay in
    // scope until the fit returns, as the model reads through in.view and targets.data.
    const adapters::MatrixInput in = adapters::read_matrix(X, "fit");
    const adapters::TargetInput targets =
        adapters::read_targets(y, static_cast<unsigned long>(in.view.n));
    bindings::without_gil([&] { model.fit_centred(in.view, targets.data); });
}

// The inputs of a weighted fit: X (dense, or a CSR/CSC sparse matrix), y and
// the weights (none, or at least n values), with the copies that keep
// converted inputs alive.
struct WeightedInput {
    // Tells which of in and sp was filled; the other stays default-constructed, so test this
    // before touching either view.
    bool sparse = false;
    adapters::MatrixInput in;
    adapters::SparseInput sp;
    adapters::TargetInput targets;
    adapters::TargetInput weights;
    // Not owned: it points at the data held through weights. Null means that no weights were
    // given.
    const double* w = nullptr;

    // f(view) with the view of X, dense or sparse.
    template <class F>
    auto on_x(F&& f) const {
        // Both arms are compiled whatever X is, so f must accept either view type and its two
        // results must share a type. The callers pass generic lambdas for this reason.
        return sparse ? f(sp.view) : f(in.view);
    }
};

// Gathers the inputs of one fit with the GIL held. X comes first, since its row count n is then
// used to read both y and the weights.
WeightedInput read_weighted(const py::object& X, const adapters::InputArray& y,
                            const py::object& sample_weight) {
    WeightedInput r;
    unsigned long n = 0;
    // The sparse test comes before the cast, so a compressed matrix never reaches the conversion
    // to a dense array.
    if (adapters::is_compressed(X)) {
        r.sparse = true;
        r.sp = adapters::read_compressed(X);
        n = static_cast<unsigned long>(r.sp.view.n);
    } else {
        // The array made by the cast ends with this statement, so r.in must itself hold on to a
        // converted copy that its view points into.
        r.in = adapters::read_matrix(X.cast<adapters::InputArray>(), "fit");
        n = static_cast<unsigned long>(r.in.view.n);
    }
    r.targets = adapters::read_targets(y, n);
    // None leaves w null instead of building an array of ones; the solvers receive that null as it
    // is.
    if (!sample_weight.is_none()) {
        r.weights = adapters::read_targets(sample_weight.cast<adapters::InputArray>(), n);
        r.w = r.weights.data;
    }
    return r;
}

// Creates Python objects, so it needs the GIL. Its callers pass the result of without_gil as the
// argument, which is complete before this body starts.
py::tuple linear_result(const weighted::LinearSolution& s) {
    return py::make_tuple(adapters::vector_1d(s.coef, s.coef.size()), s.intercept);
}

py::tuple weighted_lstsq(const py::object& X, const adapters::InputArray& y,
                         const py::object& sample_weight, bool fit_intercept,
                         const std::string& solver) {
    // Has no initial value because each branch below either sets it or throws. The name is settled
    // before any data is read, so an unknown solver raises ValueError without converting X.
    weighted::LstsqMode mode;
    if (solver == "auto")
        mode = weighted::LstsqMode::Auto;
    else if (solver == "cholesky")
        mode = weighted::LstsqMode::Cholesky;
    else if (solver == "qr")
        mode = weighted::LstsqMode::QR;
    else if (solver == "svd")
        mode = weighted::LstsqMode::SVD;
    else
        throw std::invalid_argument("unknown least-squares solver: " + solver);
    const WeightedInput in = read_weighted(X, y, sample_weight);
    return linear_result(bindings::without_gil([&] {
        return in.on_x([&](const auto& view) {
            return weighted::least_squares(view, in.targets.data, in.w, fit_intercept, mode);
        });
    }));
}

py::tuple weighted_ridge(const py::object& X, const adapters::InputArray& y,
                         const py::object& sample_weight, bool fit_intercept, double alpha) {
    // The negated comparison also catches NaN, for which alpha > 0.0 is false; isfinite then stops
    // infinity. Zero is refused here, while weighted_nonnegative accepts it.
    if (!(alpha > 0.0) || !std::isfinite(alpha))
        throw std::invalid_argument("alpha must be a positive, finite number");
    const WeightedInput in = read_weighted(X, y, sample_weight);
    return linear_result(bindings::without_gil([&] {
        return in.on_x([&](const auto& view) {
            return weighted::ridge(view, in.targets.data, in.w, fit_intercept, alpha);
        });
    }));
}

// Least squares (alpha = 0) or ridge with non-negative coefficients.
py::tuple weighted_nonnegative(const py::object& X, const adapters::InputArray& y,
                               const py::object& sample_weight, bool fit_intercept, double alpha) {
    // Zero passes and selects plain least squares; NaN, infinity and negative values such as -0.5
    // raise ValueError.
    if (!(alpha >= 0.0) || !std::isfinite(alpha))
        throw std::invalid_argument("alpha must be a non-negative, finite number");
    const WeightedInput in = read_weighted(X, y, sample_weight);
    const weighted::NonnegativeFit r = bindings::without_gil([&] {
        return in.on_x([&](const auto& view) {
            return weighted::nonnegative(view, in.targets.data, in.w, fit_intercept, alpha);
        });
    });
    // A fit that did not converge is returned with its flag, not raised, so the caller has to look
    // at the last value.
    return py::make_tuple(adapters::vector_1d(r.solution.coef, r.solution.coef.size()),
                          r.solution.intercept, r.n_iter, r.converged);
}

// Checks run from cheap to costly: the scalar settings first, then the data, and last the starting
// point, whose length can be judged only once the feature count of X is known.
py::tuple weighted_penalized(const py::object& X, const adapters::InputArray& y,
                             const py::object& sample_weight, bool fit_intercept, double alpha,
                             double l1_ratio, int max_iter, double tol, const std::string& solver,
                             double rho, bool positive, bool random_order, std::uint64_t seed,
                             const py::object& init, bool force_gram) {
    weighted::PenalizedSettings s;
    if (solver == "cd")
        s.solver = weighted::PenalizedSolver::CD;
    else if (solver == "fista")
        s.solver = weighted::PenalizedSolver::FISTA;
    else if (solver == "admm")
        s.solver = weighted::PenalizedSolver::ADMM;
    else
        throw std::invalid_argument("unknown solver: " + solver);
    if (!(alpha >= 0.0) || !std::isfinite(alpha))
        throw std::invalid_argument("alpha must be a non-negative, finite number");
    // Both ends are allowed: 1 leaves only the L1 penalty and 0 only the squared one. The negated
    // form turns NaN away too.
    if (!(l1_ratio >= 0.0 && l1_ratio <= 1.0))
        throw std::invalid_argument("l1_ratio must lie in [0, 1]");
    if (max_iter < 1) throw std::invalid_argument("max_iter must be at least 1");
    if (!(tol >= 0.0)) throw std::invalid_argument("tol must be non-negative");
    // Checked whichever solver was named, so a call with 'cd' and rho = 0 raises as well.
    if (!(rho > 0.0) || !std::isfinite(rho))
        throw std::invalid_argument("rho must be a positive, finite number");
    s.alpha = alpha;
    s.l1_ratio = l1_ratio;
    s.max_iter = max_iter;
    s.tol = tol;
    s.rho = rho;
    s.positive = positive;
    s.random_order = random_order;
    s.seed = seed;
    s.force_gram = force_gram;
    const WeightedInput in = read_weighted(X, y, sample_weight);
    // Declared outside the if because s.init is a bare pointer into this array and is read during
    // the solve; inside the block, a converted array could be gone by then.
    adapters::CArray start;
    if (!init.is_none()) {
        start = init.cast<adapters::CArray>();
        // The dimension test must stay first: || stops there, so shape(0) is never asked of a
        // 0-dimensional array. With 3 features, shape (3,) passes, while (3, 1) and (4,) raise
        // ValueError.
        if (start.ndim() != 1 ||
            static_cast<std::size_t>(start.shape(0)) != (in.sparse ? in.sp.view.m : in.in.view.m))
            throw std::invalid_argument(
                "the starting coefficients must be one value per feature of X");
        s.init = start.data();
    }
    const weighted::PenalizedSolution r = bindings::without_gil([&] {
        return in.on_x([&](const auto& view) {
            return weighted::penalized(view, in.targets.data, in.w, fit_intercept, s);
        });
    });
    // Reaching max_iter is reported through converged, not raised. gap and gap_tol go back
    // together so that the caller can see how far the solve got: with tol = 1e-4 and a centred sum
    // of squares of 50, gap_tol is 0.005.
    return py::make_tuple(adapters::vector_1d(r.coef, r.coef.size()), r.intercept, r.n_iter, r.gap,
                          r.gap_tol, r.converged);
}

}  // namespace

void register_penalized(py::module_& m) {
    // Two overloads share this name. pybind11 tries them in order of registration and runs the one
    // whose estimator type fits the argument.
    m.def("penalized_fit_centred", &fit_centred<LassoRegression>, py::arg("estimator"),
          py::arg("X"), py::arg("y"), py::call_guard<bindings::NativeCall>(),
          "Fits the estimator with an unpenalised intercept: X (n, m) and y are centred\n"
          "implicitly (X, read feature-major as fit reads it, is neither copied nor written),\n"
          "and get_bias() then returns the intercept of the uncentred data. Column or target\n"
          "sums that overflow raise OverflowError; other errors as fit.");
    m.def("penalized_fit_centred", &fit_centred<ElasticnetRegression>, py::arg("estimator"),
          py::arg("X"), py::arg("y"), py::call_guard<bindings::NativeCall>());
    // No argument has a default, so callers must pass None explicitly for unit weights.
    m.def("weighted_lstsq", &weighted_lstsq, py::arg("X"), py::arg("y"), py::arg("sample_weight"),
          py::arg("fit_intercept"), py::arg("solver"), py::call_guard<bindings::NativeCall>(),
          "(coef, intercept) of least squares on X (n, m) and y under the sample weights\n"
          "(None: unit weights), with an intercept when fit_intercept is set; solver is\n"
          "'auto', 'cholesky', 'qr' or 'svd'.");
    m.def("weighted_ridge", &weighted_ridge, py::arg("X"), py::arg("y"), py::arg("sample_weight"),
          py::arg("fit_intercept"), py::arg("alpha"), py::call_guard<bindings::NativeCall>(),
          "(coef, intercept) of ridge regression (penalty alpha ||coef||^2, the intercept\n"
          "unpenalised) under the sample weights (None: unit weights).");
    // Names are matched to the C++ parameters by position alone. alpha and l1_ratio are both
    // double, so swapping their py::arg entries would still compile and would exchange the values
    // of keyword calls. Arguments up to rho are required; those from positive onwards may be
    // omitted.
    m.def("weighted_penalized", &weighted_penalized, py::arg("X"), py::arg("y"),
          py::arg("sample_weight"), py::arg("fit_intercept"), py::arg("alpha"), py::arg("l1_ratio"),
          py::arg("max_iter"), py::arg("tol"), py::arg("solver"), py::arg("rho"),
          py::arg("positive") = false, py::arg("random_order") = false, py::arg("seed") = 0,
          py::arg("init") = py::none(), py::arg("force_gram") = false,
          py::call_guard<bindings::NativeCall>(),
          "(coef, intercept, n_iter, gap, gap_tol, converged) of the lasso / elastic net\n"
          "with scikit-learn's objective under the sample weights (rescaled to sum to n),\n"
          "solved by 'cd', 'fista' or 'admm' until the duality gap is at most gap_tol =\n"
          "tol times the weighted sum of squares of the centred y, or max_iter iterations.\n"
          "positive holds the coefficients >= 0; random_order draws coordinate descent's\n"
          "coordinates from a stream seeded by seed; init (m values or None) is the starting\n"
          "point; force_gram solves on the Gram matrix whatever the shape of X.");
    m.def("weighted_nonnegative", &weighted_nonnegative, py::arg("X"), py::arg("y"),
          py::arg("sample_weight"), py::arg("fit_intercept"), py::arg("alpha"),
          py::call_guard<bindings::NativeCall>(),
          "(coef, intercept, n_iter, converged) of least squares (alpha = 0) or ridge\n"
          "(penalty alpha ||coef||^2) with coef >= 0, the intercept free, under the sample\n"
          "weights (None: unit weights), by an active-set method on the weighted moments.");
}

}  // namespace native
}  // namespace quorbin
