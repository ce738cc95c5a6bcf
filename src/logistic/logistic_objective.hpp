#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/matrix_view.hpp"
#include "optim/objective.hpp"

namespace quorbin {

// The L2-regularised log-loss of a logistic model over the design matrix
// [X | 1] (n x m: the m - 1 feature columns of X, then a column of ones):
//   f(theta) = sum_i [(y_i - 1) log(1 + 1e-15 - s_i) - y_i log(s_i + 1e-15)]
//              + lambda/2 ||theta||^2,    s = sigmoid([X | 1] theta),
// so theta holds the m - 1 feature weights followed by the intercept. The
// column of ones is never stored: its products are the intercept added to
// every sample and the sum over samples.
//
// An evaluation is one pass over X in fixed blocks of rows, in parallel: a
// block's z = [X | 1] theta, its loss terms and residuals, and its share of
// [X | 1]^T (s - y) are computed while the block is in cache. The blocks do
// not depend on the thread count, and their partial sums are added in block
// order, so results are the same on every run. A Hessian-vector product is
// one such pass too.
//
// Per sample the objective keeps one value: z at the point of the last full
// evaluation, or, once a Hessian-vector product is asked there, the Hessian
// weights s (1 - s) in its place. Everything else is per block.
//
// Along a line x + alpha d (optim::LineObjective, for the L-BFGS line
// search) every trial is a full evaluation, except on a line that starts
// where every feature weight is zero (the minimisers' start, where the
// backtracking takes many trials): z is the intercept there, so, z being
// linear in alpha, later trials interpolate z between it and the first
// trial without reading X, and the gradient is computed only at the point
// the search ends on.
class LogisticObjective : public optim::LineObjective {
public:
    // X is feature-major with leading dimension n. Throws std::runtime_error
    // when X does not hold n*(m-1) values or y does not hold n values.
    LogisticObjective(const std::vector<double>& samples, const std::vector<double>& targets,
                      int rows, int columns, double penalty);
    // Over a borrowed sample matrix and its samples.n targets: the
    // parameters are the samples.m weights and the intercept. Throws
    // std::invalid_argument when the sizes exceed the 32-bit range of BLAS.
    LogisticObjective(const MatrixView& samples, const double* targets, double penalty);
    // Over a borrowed sample matrix with the labels given as class codes:
    // sample i counts as label 1 when codes[i] == positive, else as label 0.
    LogisticObjective(const MatrixView& samples, const std::uint8_t* codes, std::uint8_t positive,
                      double penalty);

    // Returns f(theta) and fills g (resized to m) with its gradient.
    double lossAndGradient(const std::vector<double>& theta, std::vector<double>& g);
    // Fills hv (resized to m) with the Hessian of f at theta times v.
    void hessianVectorProduct(const std::vector<double>& theta, const std::vector<double>& v,
                              std::vector<double>& hv);

    void start_line(const std::vector<double>& x, const std::vector<double>& d) override;
    double line_value(double alpha, std::vector<double>& g, bool& with_gradient) override;
    void line_gradient(std::vector<double>& g) override;

private:
    // What `held` holds: nothing yet, z = [X | 1] theta, or the Hessian
    // weights s (1 - s), in either case at held_theta.
    enum class Held { nothing, z, weights };

    // One pass over the blocks of rows at theta: with compute_z, held =
    // [X | 1] theta first (else held is taken as z at theta); then the loss
    // and, when g is given, the gradient. Returns f.
    double evaluate(const double* theta, bool compute_z, std::vector<double>* g);
    // evaluate(theta, true, g), recording that held is z at theta.
    double full_evaluation(const std::vector<double>& theta, std::vector<double>* g);
    // Makes held the Hessian weights at theta (one product with X unless z
    // at theta is held).
    void hold_weights(const std::vector<double>& theta);
    // lambda/2 ||theta||^2.
    double penalty_term(const double* theta) const;
    void check_parameters(const std::vector<double>& theta) const;
    // The label of sample i as a number.
    double label(std::size_t i) const {
        return y != nullptr ? y[i] : (codes[i] == positive ? 1.0 : 0.0);
    }
    // Rows per block, fixed by n and the feature count only.
    std::size_t block_rows() const;
    // Rows of a sub-block whose part of X (about 256 KiB) stays in cache
    // between the two products of a block pass.
    std::size_t sub_rows() const;
    // The per-block partial sums (count entries each) added in block order.
    void add_partials(std::size_t blocks, std::size_t count, double* out) const;

    const double* X;
    const double* y = nullptr;  // the labels, or else codes and positive
    const std::uint8_t* codes = nullptr;
    std::uint8_t positive = 1;
    double lambda;
    unsigned long n;
    unsigned long m;         // parameters: features plus the intercept
    unsigned long features;  // m - 1, the columns of X
    int blas_rows = 0;       // n and features as BLAS takes them, checked
    int blas_features = 0;   // once at construction

    std::vector<double> held;  // n values, see Held
    std::vector<double> held_theta;
    Held held_kind = Held::nothing;

    // The current line: its start and direction, the point of the latest
    // trial, and what the interpolation of trials needs.
    const std::vector<double>* line_x = nullptr;
    const std::vector<double>* line_d = nullptr;
    std::vector<double> line_theta;
    bool constant_start = false;  // every feature weight of line_x is zero
    bool interpolate = false;     // held is the first trial's z, finite
    double first_alpha = 0.0;
    double last_t = 0.0;             // alpha / first_alpha of the latest trial
    bool last_interpolated = false;  // the latest trial was interpolated
    int line_trials = 0;

    // Per-block partial sums: the loss, then the m gradient entries.
    std::vector<double> partials;
};

}  // namespace quorbin
