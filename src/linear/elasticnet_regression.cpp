/*
 * Fits a linear model under two penalty weights with one of two iterative solvers and predicts
 * from the stored result. A fit checks its input, gathers the members into a settings struct, runs
 * the solver that mode selects and ends in store, which sets the weights, bias, coefficients and
 * iteration count together. Prediction reads the weights and bias left there, so a fit comes
 * first. The other methods expose single solver steps and leave the object unchanged.
 */
#include "linear/elasticnet_regression.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/validation.hpp"

namespace quorbin {

ElasticnetRegression::ElasticnetRegression(double lambda1_, double lambda2_, int max_iter_,
                                           double tol_, ElasticNetSolverMode mode_,
                                           double admm_rho_, bool penalize_bias_)
    : lambda1(lambda1_),
      lambda2(lambda2_),
      max_iter(max_iter_),
      tol(tol_),
      mode(mode_),
      admm_rho(admm_rho_),
      penalize_bias(penalize_bias_) {
    // The penalty weights are not checked. Ordered comparison: a NaN tol passes.
    if (max_iter <= 0) throw std::invalid_argument("max_iter must be > 0");
    if (tol <= 0.0) throw std::invalid_argument("tol must be > 0");
}

// Built anew for each fit, so the solver sees the members' values at that moment.
penalized::Settings ElasticnetRegression::settings() const {
    penalized::Settings s;
    s.lambda1 = lambda1;
    s.lambda2 = lambda2;
    s.max_iter = max_iter;
    s.tol = tol;
    s.rho = admm_rho;
    s.penalize_bias = penalize_bias;
    return s;
}

std::vector<double> ElasticnetRegression::augmentWithBias(const double* X, int n, int m) const {
    return penalized::augment(X, n, m);
}

double ElasticnetRegression::computeLipschitzConstant(const std::vector<double>& A, int n,
                                                      int p) const {
    // The signs are tested before the casts, which would turn a negative count into a huge one.
    // The product is taken in size_t because 50000 x 50000 already exceeds a 32-bit int. A longer
    // A is accepted.
    if (n < 0 || p < 0 || A.size() < static_cast<std::size_t>(n) * static_cast<std::size_t>(p))
        size_mismatch();
    return penalized::lipschitz_constant(A.data(), n, p, lambda2);
}

void ElasticnetRegression::softThreshold(const std::vector<double>& v, std::vector<double>& out,
                                         int p, double t) const {
    out.resize(v.size());
    // Only the values that exist are written; when p exceeds them, the
    // intercept position p - 1 is not among them.
    const int k = std::min(std::max(p, 0), static_cast<int>(v.size()));
    // With p = 4 and three values, k = 3 differs from p and the flag is true even if penalize_bias
    // is false, so the last value present is not mistaken for the intercept.
    penalized::soft_threshold(v.data(), out.data(), k, t, penalize_bias || k != p);
}

void ElasticnetRegression::fit(const std::vector<double>& X, const std::vector<double>& y,
                               unsigned long n, unsigned long m) {
    // The vectors' lengths are known only here; fit_view receives bare pointers with the sizes it
    // is told.
    penalized::check_fit_input(X, y, n, m);
    fit_view(MatrixView(X.data(), n, m), y.data());
}

namespace {
// The solver modes the fits run.
bool known(ElasticNetSolverMode mode) {
    return mode == ElasticNetSolverMode::FISTA || mode == ElasticNetSolverMode::ADMM;
}
}  // namespace

void ElasticnetRegression::fit_view(MatrixView X, const double* y) {
    // The branch below sends every mode but FISTA to ADMM, so whether the mode is a known one is
    // passed to the check first.
    penalized::check_solver_input(X, y, known(mode));
    const int ni = static_cast<int>(X.n);
    const int mi = static_cast<int>(X.m);
    if (mode == ElasticNetSolverMode::FISTA)
        fitFISTA(X.data, ni, mi, y);
    else
        fitADMM(X.data, ni, mi, y);
}

void ElasticnetRegression::fitFISTA(const double* X, int n, int m, const double* y) {
    // The column of ones of [X | 1] is handled inside the solver, without a copy of X.
    penalized::Solution sol = penalized::fista(
        MatrixView(X, static_cast<std::size_t>(n), static_cast<std::size_t>(m)), y, settings());
    store(std::move(sol.coef), m, sol.iterations);
}

void ElasticnetRegression::fitADMM(const double* X, int n, int m, const double* y) {
    penalized::Solution sol = penalized::admm(
        MatrixView(X, static_cast<std::size_t>(n), static_cast<std::size_t>(m)), y, settings());
    store(std::move(sol.coef), m, sol.iterations);
}

// Same checks and same storing as fit_view, but a single solver entry point takes the choice of
// ADMM as a flag.
void ElasticnetRegression::fit_centred(MatrixView X, const double* y) {
    penalized::check_solver_input(X, y, known(mode));
    penalized::Solution sol =
        penalized::fit_centred(X, y, settings(), mode == ElasticNetSolverMode::ADMM);
    store(std::move(sol.coef), static_cast<int>(X.m), sol.iterations);
}

// Expects m weights followed by the intercept, so coef needs at least m + 1 values: for m = 2,
// {0.5, -1, 3} gives weights {0.5, -1} and bias 3.
void ElasticnetRegression::store(std::vector<double> coef, int m, int iterations) {
    penalized::check_finite_result(coef);
    // Nothing is assigned before the solver has finished.
    std::vector<double> w(coef.begin(), coef.begin() + m);
    bias = coef[static_cast<std::size_t>(m)];
    weights = std::move(w);
    // Moved last, because the bias and the weights are read out of coef first.
    coefficients = std::move(coef);
    n_iter_ = iterations;
}

std::vector<double> ElasticnetRegression::predict(const std::vector<double>& X, unsigned long n,
                                                  unsigned long m) {
    const MatrixView view(X.data(), n, m);
    // The view carries no length for X, so it is compared here, but only for a non-empty shape of
    // the fitted width; other shapes go straight to penalized::predict.
    if (n != 0 && m != 0 && m == weights.size()) check_matrix_size(X.size(), n, m);
    return predict_view(view);
}

std::vector<double> ElasticnetRegression::predict_view(MatrixView X) {
    return penalized::predict(X, weights, bias);
}

}  // namespace quorbin
