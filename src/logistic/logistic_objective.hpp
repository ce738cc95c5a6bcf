#pragma once
#include <vector>

namespace quorbin {

// The L2-regularised log-loss of a logistic model over an augmented design
// matrix X_config (n x m, feature-major, leading dimension n, last column all
// ones):
//   f(theta) = sum_i [(y_i - 1) log(1 + 1e-15 - s_i) - y_i log(s_i + 1e-15)]
//              + lambda/2 ||theta||^2,    s = sigmoid(X_config theta).
// Refers to X_config and y without owning them: both must outlive it.
class LogisticObjective {
public:
    // Throws std::runtime_error when X_config does not hold n*m values or y
    // does not hold n values.
    LogisticObjective(const std::vector<double>& X_config, const std::vector<double>& y, int n,
                      int m, double lambda);

    // Returns f(theta) and fills g (resized to m) with its gradient.
    double lossAndGradient(const std::vector<double>& theta, std::vector<double>& g);
    // Fills hv (resized to m) with the Hessian of f at theta times v.
    void hessianVectorProduct(const std::vector<double>& theta, const std::vector<double>& v,
                              std::vector<double>& hv);

private:
    // z = X_config theta (all zeros when there are no samples).
    void linear_part(const std::vector<double>& theta, std::vector<double>& z) const;
    // out = X_config^T r + lambda * t.
    void transposed_part(const std::vector<double>& r, const std::vector<double>& t,
                         std::vector<double>& out) const;

    const std::vector<double>& X_config;
    const std::vector<double>& y;
    double lambda;
    unsigned long n;
    unsigned long m;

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
