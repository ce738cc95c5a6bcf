#pragma once
#include <vector>

#include "core/estimator_base.hpp"

namespace quorbin {

enum class LinearDecompositionMode : int { LU = 0, QR = 1, SVD = 2 };

// Ordinary least squares with an intercept, solved on the design matrix
// [X | 1] by the normal equations (Cholesky), Householder QR or a thin SVD.
// A fit refuses NaN or infinity in X or y before any factorisation, and
// assigns the model only once the solver has succeeded.
class LinearRegression : public RegressionBase {
    // Reads and restores the complete state for serialisation.
    friend struct StateAccess;

public:
    explicit LinearRegression(LinearDecompositionMode mode = LinearDecompositionMode::LU);

    void fit(const std::vector<double>& X, const std::vector<double>& y, unsigned long n,
             unsigned long m) override;
    std::vector<double> predict(const std::vector<double>& X, unsigned long n,
                                unsigned long m) override;
    void fit_view(MatrixView X, const double* y) override;
    std::vector<double> predict_view(MatrixView X) override;

    // Fills the reused scratch matrix `augmented` with [X | 1] and returns it.
    std::vector<double>& augmentWithBias(const double* X, int n, int m);

    const std::vector<double>& get_weights() const { return weights; }
    double get_bias() const { return bias; }

private:
    std::vector<double> solve_normal_equations(const MatrixView& X, const double* y);
    std::vector<double> solve_tall_qr(const MatrixView& X, const double* y);
    std::vector<double> solve_qr(const double* y, int n, int p);
    std::vector<double> solve_svd(const double* y, int n, int p);

    LinearDecompositionMode mode;
    std::vector<double> weights;
    double bias = 0.0;
    std::vector<double> augmented;
};

}  // namespace quorbin
