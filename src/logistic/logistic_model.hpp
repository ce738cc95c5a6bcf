#pragma once
// Logistic regression as scikit-learn defines it: for weights w_i (all 1
// when none are given) summing to S,
//
//   f(W, b) = (1 / S) sum_i w_i loss_i + (l2 / (2 C S)) ||W||^2
//             + (l1 / (C S)) ||W||_1,
//
// which is scikit-learn's C sum_i w_i loss_i + l2/2 ||W||^2 + l1 ||W||_1
// divided by C S, so both have the same minimiser (l2 = 1, l1 = 0 by
// default: the L2 penalty; l2 = 1 - r, l1 = r: the elastic net of ratio r;
// l2 = l1 = 0: no penalty, the mean loss). The intercepts b are not penalised. With two
// classes the model has one output, z_i = x_i . w + b, and loss_i is the
// binomial log-loss of sigmoid(z_i); with three or more it has one output per
// class and loss_i is the multinomial (softmax) log-loss of sample i's class.
//
// An evaluation is one pass over X in fixed blocks of rows, in parallel: a
// block's outputs Z = X W^T + b, its losses and residuals R, and its share of
// X^T R are computed while a sub-block of X is in cache. The blocks depend on
// the problem's shape only and their partial sums are added in block order,
// so results are the same on every run and thread count.
//
// X is dense (read in place in either memory order) or a compressed sparse
// matrix. A sparse X is read through its stored entries only: every pass
// (outputs X W^T, the products X^T R, the Hessian) costs O(entries) per
// output, X is never densified. The passes need its rows: a CSR matrix is
// read in place, a CSC one is copied once into the CSR layout.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/matrix_view.hpp"
#include "optim/objective.hpp"
#include "sparse/compressed_view.hpp"

namespace quorbin {

struct LogisticProblem {
    MatrixView X;               // n x m, feature-major (see sample_major)
    bool sample_major = false;  // X.data holds the samples' rows instead (C order)
    // When set, X is this checked CSR or CSC matrix instead (the dense X is
    // then unused); it must outlive the fit.
    const CompressedView* sparse = nullptr;
    const std::int32_t* codes = nullptr;  // class of each sample, 0 ... classes - 1
    const double* weights = nullptr;      // n non-negative weights, or nullptr for all 1
    int classes = 2;                      // 2: one binomial output; more: one per class
    bool fit_intercept = true;
    double C = 1.0;   // inverse penalty strength, > 0
    double l2 = 1.0;  // weight of 1/2 ||W||^2, >= 0
    double l1 = 0.0;  // weight of ||W||_1, >= 0 (only the proximal solver takes it)
};

// The forms of the Hessian the proximal solver works with: all of it
// (K p x K p), the K diagonal blocks of one output each (p x p), or its
// diagonal only.
enum class HessianForm { full, per_output, diagonal };

class LogisticModelObjective {
public:
    // Checks the sizes (std::invalid_argument); the codes and weights are
    // taken as valid (the caller checks them).
    explicit LogisticModelObjective(const LogisticProblem& problem);

    // Outputs (1 or the class count) and parameters per output (m, plus 1
    // with an intercept). The parameters are stored output by output: the
    // m feature weights, then the intercept.
    std::size_t outputs() const { return K; }
    std::size_t stride() const { return p; }
    std::size_t size() const { return K * p; }
    std::size_t samples() const { return n; }

    // f(theta) without its L1 term, with g resized to size() and filled
    // with the gradient of that smooth part.
    double value_and_gradient(const std::vector<double>& theta, std::vector<double>& g);
    // The L1 term's factor, l1 / (C S), and whether parameter i is a
    // (penalised) feature weight rather than an intercept.
    double l1_weight() const { return lambda1; }
    bool penalised(std::size_t i) const { return !intercept || i % p != m; }
    // The Hessian of the smooth part at theta in the given form: full, a
    // K p x K p column-major matrix; per_output, K p x p blocks one after
    // another; diagonal, K p values. One pass over X.
    void hessian_matrix(const std::vector<double>& theta, HessianForm form, std::vector<double>& H);
    // hv = H(theta) v. Reuses the probabilities of the last evaluation when
    // it was at theta, else evaluates there first.
    void hessian_product(const std::vector<double>& theta, const std::vector<double>& v,
                         std::vector<double>& hv);

private:
    // One pass at theta: the value, the gradient into g when given, and
    // with keep the per-sample probabilities into `probabilities`.
    double evaluate(const double* theta, std::vector<double>* g, bool keep);
    // Z (len x K, column-major) = X[b0:b1] W^T + b for parameters theta.
    void outputs_of(const double* theta, std::size_t b0, std::size_t b1, double* Z) const;
    // part (K x p, as theta) += X[b0:b1]^T R, intercept entries += column sums of R.
    void add_transposed_product(const double* R, std::size_t b0, std::size_t b1,
                                double* part) const;
    double weight(std::size_t i) const { return weights ? weights[i] : 1.0; }
    std::size_t block_rows() const;
    std::size_t sub_rows() const;
    // The width of X for the blocking rules: m, or a sparse X's mean number
    // of entries per row (at least 1).
    std::size_t row_width() const;

    const double* X;
    bool sample_major;
    bool is_sparse = false;
    CompressedView csr;         // a sparse X by rows (the caller's, or csr_copy's)
    CompressedMatrix csr_copy;  // a CSC X in the CSR layout
    const std::int32_t* codes;
    const double* weights;
    std::size_t n, m, K, p;
    bool intercept;
    double inv_total = 1.0;  // 1 / S
    double lambda = 0.0;     // l2 / (C S)
    double lambda1 = 0.0;    // l1 / (C S)

    // Probabilities at held_theta: sigmoid(z_i) (K = 1) or the softmax row
    // (n x K, sample-major); empty until a Hessian product asks for them.
    std::vector<double> probabilities;
    std::vector<double> held_theta;
    std::vector<double> partials;
};

struct LogisticFitSettings {
    bool newton = false;    // Newton-CG instead of L-BFGS
    bool proximal = false;  // proximal Newton (needed when l1 > 0), over the other two
    int max_iter = 100;
    double tol = 1e-4;  // on the largest |gradient entry| of f (with an L1 term: of the
                        // subgradient of least norm)
    // The starting point (outputs x stride, as LogisticFit::theta), or
    // nullptr for zero.
    const std::vector<double>* start = nullptr;
    // Called after every iteration with the objective value and the
    // gradient measure above; none by default.
    optim::IterationObserver observer;
};

struct LogisticFit {
    std::vector<double> theta;  // outputs x stride, as the objective stores it
    std::size_t outputs = 0, stride = 0;
    int iterations = 0;
    bool converged = false;
};

// Minimises f from zero, polling for interrupts between iterations. Throws
// std::runtime_error when the result is not finite.
LogisticFit fit_logistic_model(const LogisticProblem& problem, const LogisticFitSettings& settings);

}  // namespace quorbin
