#pragma once
// Kernel evaluation for the support vector machines: the four kernels
//   linear   <x, x'>
//   poly     (gamma <x, x'> + coef0)^degree
//   rbf      exp(-gamma |x - x'|^2)
//   sigmoid  tanh(gamma <x, x'> + coef0)
// over feature-major sample matrices. Every kernel value is formed from a dot
// product (the Gaussian one through the squared norms, |x - x'|^2 =
// |x|^2 + |x'|^2 - 2 <x, x'>), so a whole row K(x_i, .) is one pass over the
// matrix followed by an element-wise transform that vectorises.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/matrix_view.hpp"

namespace quorbin {

enum class KernelKind { Linear, Poly, Rbf, Sigmoid };

struct KernelParams {
    KernelKind kind = KernelKind::Rbf;
    double gamma = 1.0;
    double coef0 = 0.0;
    std::int32_t degree = 3;
};

// "linear", "poly", "rbf" or "sigmoid" (exact spelling); anything else throws
// std::invalid_argument "Unsupported kernel type".
KernelKind parse_kernel(const std::string& name);

// x^d for an integer exponent by repeated squaring (equal to pow(x, d) up to
// rounding, and much cheaper over whole rows).
inline double int_pow(double x, std::int32_t d) {
    const bool negative = d < 0;
    std::uint32_t e = negative ? 0u - static_cast<std::uint32_t>(d) : static_cast<std::uint32_t>(d);
    double result = 1.0;
    double base = x;
    while (e) {
        if (e & 1u) result *= base;
        e >>= 1;
        if (e) base *= base;
    }
    return negative ? 1.0 / result : result;
}

// Turns len dot products <x, x'_l> into kernel values in place. norms holds
// |x'_l|^2 and norm0 |x|^2 (read for "rbf" only; may be null otherwise).
void kernel_from_dots(const KernelParams& p, double* dots, const double* norms, double norm0,
                      std::size_t len);

// Throws std::invalid_argument when a kernel value between samples of X
// could overflow: the squared norms must be finite, and for "poly" also
// (gamma max|x|^2 + |coef0|)^degree, which bounds every value.
void check_kernel_range(const KernelParams& p, MatrixView X);

// Squared norms of the n samples of a feature-major matrix.
std::vector<double> squared_norms(MatrixView X);

// Kernel values between samples of one training matrix.
class KernelEvaluator {
public:
    KernelEvaluator(MatrixView X, const KernelParams& params);

    std::size_t size() const { return X_.n; }
    const KernelParams& params() const { return p_; }
    // out[l] = K(x_i, x_l) for every l < n. Long rows are split into blocks
    // computed in parallel.
    void row(std::size_t i, double* out) const;
    // K(x_i, x_i).
    double diag(std::size_t i) const { return diag_[i]; }
    const double* diagonal() const { return diag_.data(); }

private:
    MatrixView X_;
    KernelParams p_;
    std::vector<double> norms_;
    std::vector<double> diag_;
};

// Decision values over support vectors:
//   out[q * P + p] = intercept[p] + sum_s K(x_q, sv_s) coef[s * P + p]
// for the n queries of Q (feature-major, n x m) and the n_sv support vectors
// of SV (feature-major, n_sv x m); coef is n_sv x P row-major. Query blocks
// run in parallel; each walks the support vectors in tiles whose kernel
// values are one small matrix product turned into kernel values and then
// multiplied by coef while still in cache.
void kernel_decision(const KernelParams& p, MatrixView Q, MatrixView SV, const double* coef,
                     std::size_t P, const double* intercept, double* out);

}  // namespace quorbin
