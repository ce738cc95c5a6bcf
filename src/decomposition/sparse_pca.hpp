#pragma once
// Exact principal components of a compressed sparse X, which is never
// densified nor centred: the covariance comes from X's raw Gram matrix,
// centred afterwards (C = (X^T X - n mu mu^T) / (n - 1)), and projections
// subtract the mean's projection from X's. Columns far from the origin
// against their spread lose digits to that centring, as in every solver that
// keeps X sparse.
#include <cstddef>
#include <vector>

#include "sparse/compressed_view.hpp"

namespace quorbin {

struct CovarianceEigen {
    std::vector<double> mean;     // m feature means
    std::vector<double> values;   // m eigenvalues of the covariance, ascending
    std::vector<double> vectors;  // m x m, column-major: column j pairs with values[j]
};

// At least 2 samples (std::invalid_argument otherwise); non-finite data or
// a covariance that overflows raise std::runtime_error.
CovarianceEigen sparse_covariance_eigen(const CompressedView& X);

// out (n x k, sample-major) = (X - 1 mean^T) P^T for the k x m row-major
// directions P. Returns whether every value came out finite.
bool sparse_project(const CompressedView& X, const double* mean, const double* P, std::size_t k,
                    double* out);

}  // namespace quorbin
