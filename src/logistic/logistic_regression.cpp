/*
 * Trains and applies a two-class logistic model whose state is a weight vector and an intercept.
 * Fitting builds a LogisticObjective over the caller's matrix and labels, runs an L-BFGS or Newton
 * minimiser on it from an all-zero start, and hands the resulting parameter vector to store, the
 * single place here that changes the model. The vector entry points check sizes and wrap their
 * data in a MatrixView, so both kinds of caller share the same objective and minimisers.
 * Prediction needs a completed fit: it computes one linear decision value per row, then thresholds
 * it at zero or passes it through the sigmoid.
 */
#include "logistic/logistic_regression.hpp"

#include <cmath>
#include <stdexcept>

#include "core/matrix_utils.hpp"
#include "core/validation.hpp"
#include "linear/linear_predict.hpp"
#include "logistic/logistic_objective.hpp"
#include "logistic/sigmoid.hpp"
#include "optim/lbfgs.hpp"
#include "optim/newton.hpp"

namespace quorbin {

namespace {

// What the vector operations receive is checked with the objective's own
// messages: X must hold n*m values and y n values.
void check_vector_input(const std::vector<double>& X, const std::vector<double>& y, unsigned long n,
                        unsigned long m) {
    // The lengths have to be compared here because the raw pointers passed on afterwards no longer
    // carry them; y in particular travels as a bare const double*.
    if (X.size() != n * m) throw std::runtime_error("X_config size does not match n * m");
    if (y.size() != n) throw std::runtime_error("y size does not match n");
}

// Checks before a minimiser runs (the objective, built first, has checked
// the sizes for BLAS): no NaN or infinity anywhere (a non-finite value makes
// every probability NaN, and the minimiser would end on a meaningless model
// reported as a fit).
void check_fit_input(const MatrixView& X, const double* y) {
    check_finite(X.data, X.size());
    check_finite(y, X.n);
}

}  // namespace

// The settings are stored exactly as given. An out-of-range solver value is therefore accepted at
// construction and reported only when fit_view or fit_codes calls check_solver.
LogisticRegression::LogisticRegression(LogisticRegressionSolverType solver_, double lambda_,
                                       double tol_, int maxIter_, double ls_alpha_init_,
                                       double ls_rho_, double ls_c_, int history_size_,
                                       int lbfgs_k_)
    : solver(solver_),
      lambda(lambda_),
      tol(tol_),
      maxIter(maxIter_),
      ls_alpha_init(ls_alpha_init_),
      ls_rho(ls_rho_),
      ls_c(ls_c_),
      history_size(history_size_),
      lbfgs_k(lbfgs_k_) {}

LogisticRegression::~LogisticRegression() {}

void LogisticRegression::fit(const std::vector<double>& X, const std::vector<double>& y,
                             unsigned long n, unsigned long m) {
    check_vector_input(X, y, n, m);
    fit_view(MatrixView(X.data(), n, m), y.data());
}

void LogisticRegression::check_solver() const {
    switch (solver) {
        case LogisticRegressionSolverType::LBFGS:
        case LogisticRegressionSolverType::CD:
        case LogisticRegressionSolverType::NEWTON:
            return;
        default:
            throw std::runtime_error("Unknown solver type.");
    }
}

void LogisticRegression::fit_view(MatrixView X, const double* y) {
    // Running this first means a bad solver value is reported before any pass over the data and
    // ahead of size or finiteness errors.
    check_solver();
    // The objective works on [X | 1] without copying X.
    LogisticObjective objective(X, y, lambda);
    check_fit_input(X, y);
    int iterations = 0;
    // The parameters stay in a local vector until the minimiser returns, so an exception during
    // the run leaves the previously fitted weights, bias and iteration count as they were.
    std::vector<double> theta = minimise(objective, X.m, iterations);
    store(theta, X.m, iterations);
}

void LogisticRegression::fit_codes(MatrixView X, const std::uint8_t* codes, std::uint8_t positive) {
    check_solver();
    LogisticObjective objective(X, codes, positive, lambda);
    // Only X needs the finiteness check, since integer codes cannot be NaN or infinite. With
    // positive = 2, codes {0, 2, 1} count as labels 0, 1, 0.
    check_finite(X.data, X.size());
    int iterations = 0;
    std::vector<double> theta = minimise(objective, X.m, iterations);
    store(theta, X.m, iterations);
}

// Runs L-BFGS whatever solver is configured, which is why check_solver is not called; fit_newton
// likewise ignores the setting.
void LogisticRegression::fit_lbfgs(const std::vector<double>& X, const std::vector<double>& y,
                                   unsigned long n, unsigned long m) {
    check_vector_input(X, y, n, m);
    const MatrixView view(X.data(), n, m);
    LogisticObjective objective(view, y.data(), lambda);
    check_fit_input(view, y.data());
    int iterations = 0;
    std::vector<double> theta = minimise_lbfgs(objective, m, iterations);
    store(theta, m, iterations);
}

void LogisticRegression::fit_newton(const std::vector<double>& X, const std::vector<double>& y,
                                    unsigned long n, unsigned long m) {
    check_vector_input(X, y, n, m);
    const MatrixView view(X.data(), n, m);
    LogisticObjective objective(view, y.data(), lambda);
    check_fit_input(view, y.data());
    int iterations = 0;
    std::vector<double> theta = minimise_newton(objective, m, iterations);
    store(theta, m, iterations);
}

std::vector<double> LogisticRegression::minimise(LogisticObjective& objective, unsigned long m,
                                                 int& iterations) const {
    switch (solver) {
        case LogisticRegressionSolverType::LBFGS:
        case LogisticRegressionSolverType::CD:
            return minimise_lbfgs(objective, m, iterations);
        case LogisticRegressionSolverType::NEWTON:
            return minimise_newton(objective, m, iterations);
        default:
            throw std::runtime_error("Unknown solver type.");
    }
}

std::vector<double> LogisticRegression::minimise_lbfgs(LogisticObjective& objective,
                                                       unsigned long m, int& iterations) const {
    // One entry more than the feature count: indices 0 to m - 1 are the weights and index m is the
    // intercept, the layout both the objective and store rely on. Starting with zero weights also
    // lets the objective interpolate trials on the first line search.
    std::vector<double> theta(m + 1, 0.0);
    optim::LbfgsSettings settings;
    settings.maxIter = maxIter;
    settings.tol = tol;
    settings.history_size = history_size;
    settings.ls_alpha_init = ls_alpha_init;
    settings.ls_rho = ls_rho;
    settings.ls_c = ls_c;
    optim::LbfgsSolver minimiser(settings);
    // The objective goes in twice: wrapped in the callback for ordinary evaluations, and by
    // pointer as the LineObjective for the line search. Both must refer to the same object, as it
    // keeps per-sample values between calls.
    minimiser.minimize(
        theta,
        [&objective](const std::vector<double>& x, std::vector<double>& g) {
            return objective.lossAndGradient(x, g);
        },
        &iterations, &objective);
    return theta;
}

std::vector<double> LogisticRegression::minimise_newton(LogisticObjective& objective,
                                                        unsigned long m, int& iterations) const {
    std::vector<double> theta(m + 1, 0.0);
    optim::NewtonSettings settings;
    settings.maxIter = maxIter;
    settings.tol = tol;
    settings.cg_max_iter = 50;
    // The single tol setting serves both the minimiser and this inner tolerance, so changing it
    // affects both. The inner limit of 50 and eta are fixed here and cannot be set through the
    // constructor.
    settings.cg_tol = tol;
    settings.eta = 0.1;
    settings.ls_alpha_init = ls_alpha_init;
    settings.ls_rho = ls_rho;
    settings.ls_c = ls_c;
    optim::NewtonSolver minimiser(settings);
    // Curvature is supplied only as Hessian-vector products, so no m + 1 by m + 1 matrix is
    // formed. Unlike the L-BFGS call, no LineObjective is passed.
    minimiser.minimize(
        theta,
        [&objective](const std::vector<double>& x, std::vector<double>& g) {
            return objective.lossAndGradient(x, g);
        },
        [&objective](const std::vector<double>& x, const std::vector<double>& v,
                     std::vector<double>& out) { objective.hessianVectorProduct(x, v, out); },
        &iterations);
    return theta;
}

void LogisticRegression::store(std::vector<double>& theta, unsigned long m, int iterations) {
    // The intercept must be read before the resize drops it. With m = 2, theta {0.5, -1.0, 0.25}
    // gives bias 0.25 and weights {0.5, -1.0}. The caller's vector is moved from and should not be
    // used afterwards.
    bias = theta[m];
    theta.resize(m);
    weights = std::move(theta);
    fitted = true;
    n_iter_ = iterations;
}

void LogisticRegression::check_predict_input(const MatrixView& X) const {
    // Tested before the feature count because weights is empty until the first fit, and the count
    // check would then compare X.m with 0.
    if (!fitted) throw std::invalid_argument("LogisticRegression is not fitted: call fit first");
    check_feature_count(X.m, weights.size());
    check_int32_sizes(X.n, X.m);
}

std::vector<double> LogisticRegression::predict(const std::vector<double>& X, unsigned long n,
                                                unsigned long m) {
    check_matrix_size(X.size(), n, m);
    return predict_view(MatrixView(X.data(), n, m));
}

std::vector<double> LogisticRegression::predict_view(MatrixView X) {
    check_predict_input(X);
    std::vector<double> labels = linear_predict(X, weights, bias);
    // A decision value of exactly 0 is class 1; NaN is class 0.
    for (double& v : labels) v = v >= 0.0 ? 1.0 : 0.0;
    return labels;
}

std::vector<double> LogisticRegression::predict_proba(const std::vector<double>& X, unsigned long n,
                                                      unsigned long m) {
    check_matrix_size(X.size(), n, m);
    // The vector result is column-major: all class-0 probabilities first.
    const std::vector<double> rows = predict_proba_view(MatrixView(X.data(), n, m));
    std::vector<double> proba(2 * n);
    // Regroups the sample-major pairs by class. For n = 2, rows {0.9, 0.1, 0.3, 0.7} becomes {0.9,
    // 0.3, 0.1, 0.7}.
    for (unsigned long i = 0; i < n; ++i) {
        proba[i] = rows[2 * i];
        proba[n + i] = rows[2 * i + 1];
    }
    return proba;
}

std::vector<double> LogisticRegression::predict_proba_view(MatrixView X) {
    check_predict_input(X);
    const std::vector<double> z = linear_predict(X, weights, bias);
    std::vector<double> proba(2 * X.n);
    for (std::size_t i = 0; i < X.n; ++i) {
        // The sigmoid gives the class 1 probability and class 0 takes the complement, so a
        // decision value of 0 yields 0.5 for both, the point where predict_view switches to class
        // 1.
        const double s = sigmoid(z[i]);
        proba[2 * i] = 1.0 - s;
        proba[2 * i + 1] = s;
    }
    return proba;
}

}  // namespace quorbin
