#pragma once
// Kernel values for the dual solver, addressed by position in the solver's
// working order. The solver keeps the samples permuted so that the active
// set is the prefix [0, active_size) (shrinking moves inactive samples to
// the back); a source follows every swap of two positions so that a row
// segment K(x at i, x at p) for p in [begin, end) is one contiguous pass.
// Values are computed in double precision and handed out as float, the
// precision the row cache keeps (half the memory of doubles, so twice the
// rows fit in the same budget).
#include <cstddef>
#include <vector>

#include "core/matrix_view.hpp"
#include "svm/kernel.hpp"

namespace quorbin {

class KernelSource {
public:
    virtual ~KernelSource() = default;
    virtual std::size_t size() const = 0;
    // out[p - begin] = K(x at position i, x at position p), p in [begin, end).
    virtual void fill(std::size_t i, std::size_t begin, std::size_t end, float* out) = 0;
    // K(x at position i, x at position i).
    virtual double diag(std::size_t i) const = 0;
    virtual void swap(std::size_t p, std::size_t q) = 0;
    // out[p * P + k] = sum_t K(x at p, x at t) coef[t * P + k] for every
    // position p, in double precision throughout (coef and out are n x P,
    // row-major, in position order; rows of coef that are all zero cost
    // nothing).
    virtual void weighted_sums(const double* coef, std::size_t P, double* out) const = 0;
};

// Kernel values computed from feature-major copies of the training matrix
// kept in position order (so O(n m) memory, no kernel table). Rows for the
// cache are formed from a float copy of the data (half the memory traffic
// of a row; the Gaussian kernel's copy is centred first, which leaves the
// kernel unchanged and keeps the rounding relative to the spread of the
// data rather than to its offset), with products summed in double: they
// are the kernel of data rounded to float, as consistent as exact ones.
// The diagonal follows the same data. weighted_sums uses the double copy.
class PermutedKernel : public KernelSource {
public:
    PermutedKernel(MatrixView X, const KernelParams& params);
    std::size_t size() const override { return n_; }
    void fill(std::size_t i, std::size_t begin, std::size_t end, float* out) override;
    double diag(std::size_t i) const override { return diag_[i]; }
    void swap(std::size_t p, std::size_t q) override;
    void weighted_sums(const double* coef, std::size_t P, double* out) const override;

private:
    std::size_t n_, m_;
    KernelParams p_;
    std::vector<double> X_;             // feature-major, position order
    std::vector<float> Xf_;             // the same, rounded (and centred for "rbf")
    std::vector<double> norms_, diag_;  // of Xf_
};

// Kernel values read from a complete n x n table (entry (a, b) at a*n + b,
// in sample order) through the position permutation.
class PermutedTable : public KernelSource {
public:
    PermutedTable(const double* table, std::size_t n);
    std::size_t size() const override { return n_; }
    void fill(std::size_t i, std::size_t begin, std::size_t end, float* out) override;
    double diag(std::size_t i) const override { return table_[perm_[i] * n_ + perm_[i]]; }
    void swap(std::size_t p, std::size_t q) override;
    void weighted_sums(const double* coef, std::size_t P, double* out) const override;

private:
    const double* table_;
    std::size_t n_;
    std::vector<std::size_t> perm_;
};

}  // namespace quorbin
