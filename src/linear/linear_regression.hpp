#pragma once
#include <vector>

#include "core/estimator_base.hpp"

namespace quorbin {

enum class LinearDecompositionMode : int { LU = 0, QR = 1, SVD = 2 };

// Ordinary least squares with an intercept, solved on the design matrix
// [X | 1] by the normal equations (Cholesky), Householder QR or a thin SVD.
// Tall, narrow X is read in place: the normal equations in one pass, QR and
// SVD through the R factor of a blocked tall-skinny QR (the SVD then of that
// small triangle); other shapes factor the augmented copy.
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
    // R of [X | 1 | y] from the tall QR of X read in place (n >= m + 2).
    std::vector<double> tall_r_factor(const MatrixView& X, const double* y);
    // Least squares from that R: its leading triangle against Q^T y.
    std::vector<double> solve_triangle(const std::vector<double>& R, int p);
    // Least squares from the SVD of the leading triangle of that R.
    std::vector<double> solve_tall_svd(const MatrixView& X, const double* y);
    std::vector<double> solve_qr(const double* y, int n, int p);
    std::vector<double> solve_svd(const double* y, int n, int p);

    LinearDecompositionMode mode;
    std::vector<double> weights;
    double bias = 0.0;
    std::vector<double> augmented;
};

}  // namespace quorbin
