#pragma once
#include <cstddef>
#include <vector>

#include "core/estimator_base.hpp"

namespace quorbin {

// Principal component analysis through the sample covariance matrix: the
// data are centred, their covariance (divisor n - 1) is decomposed by the
// divide-and-conquer symmetric eigensolver and the eigenvectors of the k
// largest eigenvalues are kept, in the solver's ascending order (component
// 0 has the smallest kept eigenvalue, component k-1 the largest).
class PCA : public UnsupervisedEstimatorBase {
    // Reads and restores the complete state for serialisation.
    friend struct StateAccess;

public:
    explicit PCA(int n_components);
    ~PCA() override {}

    // Returns transform(X, n, m).
    std::vector<double> predict(const std::vector<double>& X, unsigned long n,
                                unsigned long m) override;
    void fit(const std::vector<double>& X, unsigned long n, unsigned long m) override;
    // n*k coordinates, component-major: entry c*n + i is the coordinate of
    // sample i along component c.
    std::vector<double> transform(const std::vector<double>& X, unsigned long n,
                                  unsigned long m) override;
    std::vector<double> fit_transform(const std::vector<double>& X, unsigned long n,
                                      unsigned long m) override;
    using UnsupervisedEstimatorBase::fit;

    // The same operations on a caller's buffer of n*m feature-major values,
    // read in place. fit_values is fit without the copy; transform_into
    // checks the model against m, then writes the n*k coordinates to out,
    // sample-major (out[i*k + c]) when sample_major is set and component-major
    // (out[c*n + i]) otherwise. output_width(m) runs the same checks and
    // returns k, so a caller can size out first.
    void fit_values(const double* X, unsigned long n, unsigned long m);
    std::size_t output_width(unsigned long m) const;
    void transform_into(const double* X, unsigned long n, unsigned long m, double* out,
                        bool sample_major) const;

    int get_n_components() const { return n_components; }
    // m feature means of the last fit.
    const std::vector<double>& get_mean() const { return mean; }
    // k*m values, component-major: coordinate f of component c at c*m + f.
    const std::vector<double>& get_components() const { return components; }
    bool check_initialize() const { return initialized; }
    // Variance along each kept component (its covariance eigenvalue), in
    // component order, and the total variance of the data (the sum of all
    // eigenvalues); empty and 0 before the first fit.
    const std::vector<double>& get_explained_variance() const { return explained_variance; }
    double get_total_variance() const { return total_variance; }

private:
    int n_components;
    std::vector<double> mean;
    std::vector<double> components;
    bool initialized = false;
    std::vector<double> explained_variance;
    double total_variance = 0.0;
};

}  // namespace quorbin
