#pragma once
#include <vector>

#include "core/matrix_view.hpp"

namespace quorbin {

// The L2-regularised log-loss of a logistic model over the design matrix
// [X | 1] (n x m: the m - 1 feature columns of X, then a column of ones):
//   f(theta) = sum_i [(y_i - 1) log(1 + 1e-15 - s_i) - y_i log(s_i + 1e-15)]
//              + lambda/2 ||theta||^2,    s = sigmoid([X | 1] theta),
// so theta holds the m - 1 feature weights followed by the intercept. The
// column of ones is never stored: its products are the intercept added to
// every sample and the sum over samples.
// Refers to X and y without owning them: both must outlive it.
class LogisticObjective {
public:
    // X is feature-major with leading dimension n. Throws std::runtime_error
    // when X does not hold n*(m-1) values or y does not hold n values.
    LogisticObjective(const std::vector<double>& samples, const std::vector<double>& targets,
                      int rows, int columns, double penalty);
    // Over a borrowed sample matrix and its samples.n targets: the
    // parameters are the samples.m weights and the intercept. Throws
    // std::invalid_argument when the sizes exceed the 32-bit range of BLAS.
    LogisticObjective(const MatrixView& samples, const double* targets, double penalty);

    // Returns f(theta) and fills g (resized to m) with its gradient.
    double lossAndGradient(const std::vector<double>& theta, std::vector<double>& g);
    // Fills hv (resized to m) with the Hessian of f at theta times v.
    void hessianVectorProduct(const std::vector<double>& theta, const std::vector<double>& v,
                              std::vector<double>& hv);

private:
    // out = [X | 1] theta.
    void linear_part(const std::vector<double>& theta, std::vector<double>& out) const;
    // out = [X | 1]^T r + lambda * t.
    void transposed_part(const std::vector<double>& r, const std::vector<double>& t,
                         std::vector<double>& out) const;

    const double* X;
    const double* y;
    double lambda;
    unsigned long n;
    unsigned long m;         // parameters: features plus the intercept
    unsigned long features;  // m - 1, the columns of X
    int blas_rows = 0;       // n and features as BLAS takes them, checked
    int blas_features = 0;   // once at construction

    // Scratch, and the Hessian weights s(1 - s) of the last point whose
    // sigmoid was computed: Newton's inner solve applies the Hessian at one
    // point many times, and that point is the one the line search accepted.
    std::vector<double> z;
    std::vector<double> q;
    std::vector<double> curvature_theta;
    std::vector<double> curvature;
    bool curvature_valid = false;
};

}  // namespace quorbin
