#pragma once
#include <vector>

#include "core/estimator_base.hpp"
#include "linear/penalized_solvers.hpp"

namespace quorbin {

enum class LassoSolverMode : int { FISTA = 0, ADMM = 1 };

// Least squares with an L1 penalty and an intercept,
//   minimise 1/2 ||[X | 1] w - y||^2 + lambda * sum |w_k|,
// the intercept (last coefficient) exempt from the penalty unless
// penalize_bias is set. Solved by FISTA or by ADMM.
class LassoRegression : public RegressionBase {
    // Reads and restores the complete state for serialisation.
    friend struct StateAccess;

public:
    LassoRegression(double lambda, int max_iter, double tol,
                    LassoSolverMode mode = LassoSolverMode::FISTA, double admm_rho = 1.0,
                    bool penalize_bias = false);

    void fit(const std::vector<double>& X, const std::vector<double>& y, unsigned long n,
             unsigned long m) override;
    std::vector<double> predict(const std::vector<double>& X, unsigned long n,
                                unsigned long m) override;
    void fit_view(MatrixView X, const double* y) override;
    std::vector<double> predict_view(MatrixView X) override;
    // Fits the model whose intercept no penalty touches, by centring the
    // columns of X and y implicitly (X is only read); the stored bias is the
    // intercept for the uncentred data. Column sums or a target sum that
    // overflow raise std::overflow_error.
    void fit_centred(MatrixView X, const double* y);

    // A new n x (m+1) feature-major matrix [X | 1].
    std::vector<double> augmentWithBias(const double* X, int n, int m) const;
    // Largest eigenvalue of A^T A for the n x p matrix A.
    double computeLipschitzConstant(const std::vector<double>& A, int n, int p) const;
    // out = the proximal operator of t * penalty applied to the first p values of v.
    void softThreshold(const std::vector<double>& v, std::vector<double>& out, int p,
                       double t) const;
    void fitFISTA(const double* X, int n, int m, const double* y);
    void fitADMM(const double* X, int n, int m, const double* y);

    const std::vector<double>& get_weights() const { return weights; }
    double get_bias() const { return bias; }
    const std::vector<double>& get_coefficients() const { return coefficients; }
    // Solver iterations of the last successful fit (0 before).
    int get_n_iter() const { return n_iter_; }

private:
    penalized::Settings settings() const;
    void store(std::vector<double> coef, int m, int iterations);

    double lambda;
    int max_iter;
    double tol;
    LassoSolverMode mode;
    double admm_rho;
    bool penalize_bias;
    std::vector<double> coefficients;
    std::vector<double> weights;
    double bias = 0.0;
    int n_iter_ = 0;
};

}  // namespace quorbin
