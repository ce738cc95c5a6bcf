#pragma once
#include <vector>

#include "core/estimator_base.hpp"

namespace quorbin {

// Least squares with an L2 penalty and an intercept, solved through the
// regularised normal equations by a Cholesky factorisation. A fit refuses
// NaN or infinity in X or y and assigns the model only once it succeeded.
class RidgeRegression : public RegressionBase {
    // Reads and restores the complete state for serialisation.
    friend struct StateAccess;

public:
    RidgeRegression(double lambda, bool penalize_bias = false);

    void fit(const std::vector<double>& X, const std::vector<double>& y, unsigned long n,
             unsigned long m) override;
    std::vector<double> predict(const std::vector<double>& X, unsigned long n,
                                unsigned long m) override;
    void fit_view(MatrixView X, const double* y) override;
    std::vector<double> predict_view(MatrixView X) override;

    // A new n x (m+1) feature-major matrix [X | 1].
    std::vector<double> augmentWithBias(const double* X, int n, int m) const;

    const std::vector<double>& get_weights() const { return weights; }
    double get_bias() const { return bias; }

private:
    double lambda;
    bool penalize_bias;
    std::vector<double> weights;
    double bias = 0.0;
};

}  // namespace quorbin
