#include "logistic/logistic_regression.hpp"

#include <cmath>
#include <stdexcept>

#include <cblas.h>

#include "core/matrix_utils.hpp"
#include "logistic/logistic_objective.hpp"
#include "optim/lbfgs.hpp"
#include "optim/newton.hpp"

namespace quorbin {

namespace {

// Checks the sizes of a fit: BLAS takes 32-bit dimensions, and X must hold
// n*m values.
void check_fit_input(const std::vector<double>& X, unsigned long n, unsigned long m) {
    check_int32_sizes(n, m);
}

}  // namespace

LogisticRegression::LogisticRegression(LogisticRegressionSolverType solver, double lambda,
                                       double tol, int maxIter, double ls_alpha_init,
                                       double ls_rho, double ls_c, int history_size,
                                       int lbfgs_k)
    : solver(solver),
      lambda(lambda),
      tol(tol),
      maxIter(maxIter),
      ls_alpha_init(ls_alpha_init),
      ls_rho(ls_rho),
      ls_c(ls_c),
      history_size(history_size),
      lbfgs_k(lbfgs_k) {}

LogisticRegression::~LogisticRegression() {}

void LogisticRegression::fit(const std::vector<double>& X, const std::vector<double>& y,
                             unsigned long n, unsigned long m) {
    switch (solver) {
        case LogisticRegressionSolverType::LBFGS:
        case LogisticRegressionSolverType::CD:
            fit_lbfgs(X, y, n, m);
            return;
        case LogisticRegressionSolverType::NEWTON:
            fit_newton(X, y, n, m);
            return;
    }
    throw std::runtime_error("Unknown solver type.");
}

void LogisticRegression::fit_lbfgs(const std::vector<double>& X, const std::vector<double>& y,
                                   unsigned long n, unsigned long m) {
    check_fit_input(X, n, m);
    // The objective works on [X | 1] without copying X.
    LogisticObjective objective(X, y, static_cast<int>(n), static_cast<int>(m + 1), lambda);
    std::vector<double> theta(m + 1, 0.0);

    optim::LbfgsSettings settings;
    settings.maxIter = maxIter;
    settings.tol = tol;
    settings.history_size = history_size;
    settings.ls_alpha_init = ls_alpha_init;
    settings.ls_rho = ls_rho;
    settings.ls_c = ls_c;
    optim::LbfgsSolver minimiser(settings);
    minimiser.minimize(theta, [&objective](const std::vector<double>& x, std::vector<double>& g) {
        return objective.lossAndGradient(x, g);
    });
    store(theta, m);
}

void LogisticRegression::fit_newton(const std::vector<double>& X,
                                    const std::vector<double>& y, unsigned long n,
                                    unsigned long m) {
    check_fit_input(X, n, m);
    // The objective works on [X | 1] without copying X.
    LogisticObjective objective(X, y, static_cast<int>(n), static_cast<int>(m + 1), lambda);
    std::vector<double> theta(m + 1, 0.0);

    optim::NewtonSettings settings;
    settings.maxIter = maxIter;
    settings.tol = tol;
    settings.cg_max_iter = 50;
    settings.cg_tol = tol;
    settings.eta = 0.1;
    settings.ls_alpha_init = ls_alpha_init;
    settings.ls_rho = ls_rho;
    settings.ls_c = ls_c;
    optim::NewtonSolver minimiser(settings);
    minimiser.minimize(
        theta,
        [&objective](const std::vector<double>& x, std::vector<double>& g) {
            return objective.lossAndGradient(x, g);
        },
        [&objective](const std::vector<double>& x, const std::vector<double>& v,
                     std::vector<double>& out) { objective.hessianVectorProduct(x, v, out); });
    store(theta, m);
}

void LogisticRegression::store(std::vector<double>& theta, unsigned long m) {
    bias = theta[m];
    theta.resize(m);
    weights = std::move(theta);
    fitted = true;
}

void LogisticRegression::check_predict_input(unsigned long n, unsigned long m) const {
    if (!fitted) throw std::invalid_argument("LogisticRegression is not fitted: call fit first");
    if (m != weights.size())
        throw std::invalid_argument("Feature dimension does not match the trained model");
    check_int32_sizes(n, m);
}

namespace {
// Decision values bias + X w, one per sample.
std::vector<double> decision_values(const double* X, unsigned long n,
                                    unsigned long m, const std::vector<double>& w,
                                    double bias) {
    std::vector<double> d(n, bias);
    if (n > 0 && m > 0)
        cblas_dgemv(CblasColMajor, CblasNoTrans, static_cast<int>(n), static_cast<int>(m), 1.0,
                    X, static_cast<int>(n), w.data(), 1, 1.0, d.data(), 1);
    return d;
}
}  // namespace

std::vector<double> LogisticRegression::predict(const std::vector<double>& X, unsigned long n,
                                                unsigned long m) {
    if (X.size() != n * m) throw std::invalid_argument("Input size does not match dimensions");
    return predict_values(X.data(), n, m);
}

std::vector<double> LogisticRegression::predict_values(const double* X, unsigned long n,
                                                       unsigned long m) const {
    check_predict_input(n, m);
    std::vector<double> labels = decision_values(X, n, m, weights, bias);
    // A decision value of exactly 0 is class 1; NaN is class 0.
    for (double& v : labels) v = v >= 0.0 ? 1.0 : 0.0;
    return labels;
}

std::vector<double> LogisticRegression::predict_proba(const std::vector<double>& X,
                                                      unsigned long n, unsigned long m) {
    if (X.size() != n * m) throw std::invalid_argument("Input size does not match dimensions");
    return predict_proba_values(X.data(), n, m);
}

std::vector<double> LogisticRegression::predict_proba_values(const double* X, unsigned long n,
                                                             unsigned long m) const {
    check_predict_input(n, m);
    const std::vector<double> z = decision_values(X, n, m, weights, bias);
    std::vector<double> proba(2 * n);
    for (unsigned long i = 0; i < n; ++i) {
        const double s = 1.0 / (1.0 + std::exp(-z[i]));
        proba[i] = 1.0 - s;
        proba[n + i] = s;
    }
    return proba;
}

}  // namespace quorbin
