#pragma once
#include <cstddef>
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
// order, so results are the same on every run.
//
// Along a line x + alpha d (optim::LineObjective, for the L-BFGS line
// search) the first trial is a full evaluation; z being linear in alpha,
// later trials interpolate z between x and that first trial without reading
// X, and the gradient is computed only at the point the search ends on.
// Refers to X and y without owning them: both must outlive it.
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

    // Returns f(theta) and fills g (resized to m) with its gradient.
    double lossAndGradient(const std::vector<double>& theta, std::vector<double>& g);
    // Fills hv (resized to m) with the Hessian of f at theta times v.
    void hessianVectorProduct(const std::vector<double>& theta, const std::vector<double>& v,
                              std::vector<double>& hv);

    void start_line(const std::vector<double>& x, const std::vector<double>& d) override;
    double line_value(double alpha, std::vector<double>& g, bool& with_gradient) override;
    void line_gradient(std::vector<double>& g) override;

private:
    // A parameter vector and z = [X | 1] theta there.
    struct Point {
        std::vector<double> theta;
        std::vector<double> z;
        bool valid = false;
    };

    // One pass over the blocks of rows at p.theta: with compute_z, p.z =
    // [X | 1] theta first (else p.z is taken as given); then the loss and,
    // when g is given, the gradient. Returns f.
    double evaluate(Point& p, bool compute_z, std::vector<double>* g);
    // f at p.theta from p.z alone (no pass over X).
    double value_from_z(const Point& p);
    // lambda/2 ||theta||^2.
    double penalty_term(const std::vector<double>& theta) const;
    void check_parameters(const std::vector<double>& theta) const;
    // Rows per block, fixed by n and the feature count only.
    std::size_t block_rows() const;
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

    // The start of the current line, its first trial and its latest trial.
    Point base, first, trial;
    const std::vector<double>* line_x = nullptr;
    const std::vector<double>* line_d = nullptr;
    double first_alpha = 0.0;
    bool interpolate = false;  // the first trial's z is finite
    Point* last = nullptr;     // the point of the last line_value call
    int line_trials = 0;

    // Per-block partial sums (loss, then the m gradient entries) and the
    // residuals s - y.
    std::vector<double> partials;
    std::vector<double> residual;
    // Scratch of the Hessian-vector product, and the Hessian weights s(1 - s)
    // of the point of the last product: Newton's inner solve applies the
    // Hessian at one point many times, and that point is the one the line
    // search accepted, whose z is still held.
    std::vector<double> hz;
    std::vector<double> q;
    std::vector<double> curvature_theta;
    std::vector<double> curvature;
    bool curvature_valid = false;
};

}  // namespace quorbin
