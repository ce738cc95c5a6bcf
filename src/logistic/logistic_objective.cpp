/*
 * Evaluates a one-output logistic loss, summed over the samples, plus an L2 penalty that includes
 * the intercept (the last parameter), with its gradient and Hessian-vector products. Rows are
 * handled in blocks whose partial sums are added in block order. Calls share one buffer, held,
 * which contains either the outputs z or the Hessian weights; held_kind and held_theta record
 * which, and at what parameters, so that a later call can skip work on X. A line search calls
 * start_line, then line_value for each step, then line_gradient when the value came without a
 * gradient.
 */
#include "logistic/logistic_objective.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/blas.hpp"
#include "core/blas_threads.hpp"
#include "core/matrix_utils.hpp"
#include "core/parallel.hpp"
#include "logistic/row_blocks.hpp"
#include "logistic/sigmoid.hpp"

namespace quorbin {

namespace {

// The loss term of one sample. A term whose label factor is exactly zero
// contributes exactly zero (its logarithm is finite), so a label of 0 or 1
// needs one logarithm, whose argument is chosen without a branch on the
// label (labels in random order would make that branch unpredictable).
inline double loss_term(double s, double yi) {
    // The offsets matter when s saturates: s = 1 with label 0 gives a near 1.1e-15 and a loss of
    // about 34.4 instead of infinity.
    const double a = 1.000000000000001 - s;
    const double b = s + 1e-15;
    if (yi == 0.0 || yi == 1.0) return -std::log(yi == 0.0 ? a : b);
    return (yi - 1.0) * std::log(a) - yi * std::log(b);
}

using row_blocks::over_blocks;

}  // namespace

// Here columns counts the intercept, so columns = 3 means two stored features per sample. X and y
// are borrowed pointers: both vectors must outlive the objective and must not be reallocated.
LogisticObjective::LogisticObjective(const std::vector<double>& samples,
                                     const std::vector<double>& targets, int rows, int columns,
                                     double penalty)
    : X(samples.data()),
      y(targets.data()),
      lambda(penalty),
      n(static_cast<unsigned long>(rows)),
      m(static_cast<unsigned long>(columns)),
      features(static_cast<unsigned long>(columns) - 1) {
    // The sign tests come first because a negative rows or a zero columns has already wrapped to a
    // huge unsigned value in n or features.
    if (rows < 0 || columns < 1 || samples.size() != n * features)
        throw std::runtime_error("X_config size does not match n * m");
    if (targets.size() != n) throw std::runtime_error("y size does not match n");
    blas_rows = rows;
    blas_features = columns - 1;
}

// Unlike the constructor above, samples.m excludes the intercept, hence m = samples.m + 1. The
// data and targets are borrowed, not copied.
LogisticObjective::LogisticObjective(const MatrixView& samples, const double* targets,
                                     double penalty)
    : X(samples.data),
      y(targets),
      lambda(penalty),
      n(samples.n),
      m(samples.m + 1),
      features(samples.m) {
    // Must precede the narrowing casts below, which supply the int dimensions passed to BLAS.
    check_int32_sizes(n, features);
    blas_rows = static_cast<int>(n);
    blas_features = static_cast<int>(features);
}

// y stays null in this form, so labels have to come from codes and positive. They are assigned in
// the body because a delegating constructor cannot also initialise members.
LogisticObjective::LogisticObjective(const MatrixView& samples, const std::uint8_t* labels,
                                     std::uint8_t positive_code, double penalty)
    : LogisticObjective(samples, static_cast<const double*>(nullptr), penalty) {
    codes = labels;
    positive = positive_code;
}

std::size_t LogisticObjective::block_rows() const {
    return row_blocks::block_rows(n);
}

std::size_t LogisticObjective::sub_rows() const {
    return row_blocks::sub_rows(features);
}

void LogisticObjective::check_parameters(const std::vector<double>& theta) const {
    if (theta.size() != m) throw std::runtime_error("theta size does not match number of features");
}

double LogisticObjective::penalty_term(const double* theta) const {
    // The length blas_features + 1 takes in the intercept, matching the lambda * theta[k] added to
    // every gradient entry. For theta = (3, 4) and lambda = 0.1 the norm is 5 and the term 1.25.
    const double nrm = cblas_dnrm2(blas_features + 1, theta, 1);
    return 0.5 * lambda * nrm * nrm;
}

void LogisticObjective::add_partials(std::size_t blocks, std::size_t count, double* out) const {
    row_blocks::add_partials(partials.data(), blocks, count, out);
}

// With compute_z false, held must already contain z at theta, and only the losses, residuals and
// X^T r are computed. g must not be the vector behind theta, since it is zeroed before theta is
// last read.
double LogisticObjective::evaluate(const double* theta, bool compute_z, std::vector<double>* g) {
    const std::size_t rows = block_rows();
    // Rounds up so that a short last block counts: n = 10 with rows = 4 gives 3 blocks.
    const std::size_t blocks = (n + rows - 1) / rows;
    // Per block: the loss, the feature entries of [X | 1]^T r, the sum of r.
    const std::size_t stride = m + 1;
    // Zeroing is required because the transposed products below accumulate into these entries
    // (beta is 1).
    partials.assign(blocks * stride, 0.0);
    held.resize(n);
    const std::size_t sub = sub_rows();
    double* z = held.data();
    const bool gradient = g != nullptr;
    over_blocks(n, rows, features, [&](std::size_t begin, std::size_t end) {
        // Each block writes only its own slice, so the parallel blocks need no locking. This
        // relies on begin being a multiple of rows.
        double* part = partials.data() + (begin / rows) * stride;
        // The residuals s - y of one sub-block.
        std::vector<double> r(std::min(sub, end - begin));
        double loss = 0.0, rsum = 0.0;
        for (std::size_t b0 = begin; b0 < end; b0 += sub) {
            const std::size_t b1 = std::min(end, b0 + sub);
            const int len = static_cast<int>(b1 - b0);
            if (compute_z) {
                // Filling with the intercept first lets the product add X w on top, and leaves z
                // correct when there are no features.
                std::fill(z + b0, z + b1, theta[features]);
                if (features > 0)
                    cblas_dgemv(CblasColMajor, CblasNoTrans, len, blas_features, 1.0, X + b0,
                                blas_rows, theta, 1, 1.0, z + b0, 1);
            }
            for (std::size_t i = b0; i < b1; ++i) {
                const double s = sigmoid(z[i]);
                const double yi = label(i);
                loss += loss_term(s, yi);
                r[i - b0] = s - yi;
                rsum += r[i - b0];
            }
            if (gradient && features > 0)
                cblas_dgemv(CblasColMajor, CblasTrans, len, blas_features, 1.0, X + b0, blas_rows,
                            r.data(), 1, 1.0, part + 1, 1);
        }
        part[0] = loss;
        part[m] = rsum;
    });
    double f = 0.0;
    for (std::size_t c = 0; c < blocks; ++c) f += partials[c * stride];
    f += penalty_term(theta);
    if (gradient) {
        g->assign(m, 0.0);
        double* gd = g->data();
        for (std::size_t c = 0; c < blocks; ++c) {
            // Skipping the loss slot lines the rest up with theta. For m = 3 a slice is loss, two
            // feature entries, residual sum, and the last three map to gd[0] to gd[2].
            const double* part = partials.data() + c * stride + 1;
            for (std::size_t k = 0; k < m; ++k) gd[k] += part[k];
        }
        for (std::size_t k = 0; k < m; ++k) gd[k] += lambda * theta[k];
    }
    return f;
}

double LogisticObjective::full_evaluation(const std::vector<double>& theta,
                                          std::vector<double>* g) {
    // held is overwritten from the first block on.
    held_kind = Held::nothing;
    // Interpolated trials read the first trial's z from held, which is about to be replaced.
    interpolate = false;
    const double f = evaluate(theta.data(), true, g);
    held_theta = theta;
    held_kind = Held::z;
    return f;
}

double LogisticObjective::lossAndGradient(const std::vector<double>& theta,
                                          std::vector<double>& g) {
    check_parameters(theta);
    return full_evaluation(theta, &g);
}

void LogisticObjective::start_line(const std::vector<double>& x, const std::vector<double>& d) {
    check_parameters(x);
    if (d.size() != m)
        throw std::runtime_error("theta or v size does not match number of features");
    // Only the addresses are kept, so x and d must stay alive and unchanged until the line search
    // is over.
    line_x = &x;
    line_d = &d;
    line_trials = 0;
    last_interpolated = false;
    interpolate = false;
    // With all feature weights zero, every sample's z at the start equals the intercept, so the
    // starting outputs need no storage and no pass over X.
    constant_start = std::all_of(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(features),
                                 [](double w) { return w == 0.0; });
}

double LogisticObjective::line_value(double alpha, std::vector<double>& g, bool& with_gradient) {
    if (line_x == nullptr) throw std::logic_error("line_value called before start_line");
    ++line_trials;
    optim::point_on_line(*line_x, alpha, *line_d, line_theta);
    // The first trial is always evaluated in full, as its z is the second point that interpolation
    // needs. Later trials also come here when interpolation is ruled out or held has been
    // overwritten.
    if (line_trials == 1 || !interpolate) {
        const double f = full_evaluation(line_theta, &g);
        last_interpolated = false;
        with_gradient = true;
        if (line_trials == 1) {
            first_alpha = alpha;
            // Has to follow full_evaluation, which clears the flag. A zero alpha would make the
            // later division by first_alpha invalid, and non-finite outputs cannot be scaled
            // reliably.
            interpolate = constant_start && std::isfinite(alpha) && alpha != 0.0 &&
                          all_finite(held.data(), n);
        }
        return f;
    }
    // z(alpha) = z(0) + (alpha / first_alpha) (z(first_alpha) - z(0)), with
    // z(0) the intercept c of the line's start.
    const double t = alpha / first_alpha;
    const double c = (*line_x)[features];
    const std::size_t rows = block_rows();
    const std::size_t blocks = (n + rows - 1) / rows;
    partials.assign(blocks, 0.0);
    const double* z1 = held.data();
    over_blocks(n, rows, features, [&](std::size_t begin, std::size_t end) {
        double loss = 0.0;
        for (std::size_t i = begin; i < end; ++i)
            loss += loss_term(sigmoid(c + t * (z1[i] - c)), label(i));
        partials[begin / rows] = loss;
    });
    double f = 0.0;
    for (std::size_t b = 0; b < blocks; ++b) f += partials[b];
    f += penalty_term(line_theta.data());
    last_t = t;
    last_interpolated = true;
    // g is left untouched here; the caller gets the gradient of an accepted step from
    // line_gradient.
    with_gradient = false;
    return f;
}

void LogisticObjective::line_gradient(std::vector<double>& g) {
    if (line_x == nullptr || line_trials == 0)
        throw std::logic_error("line_gradient called before line_value");
    if (last_interpolated) {
        // z at the latest trial, in place of the first trial's: the same
        // values the interpolated trial used.
        const double c = (*line_x)[features];
        const double t = last_t;
        held_kind = Held::nothing;
        // The first trial's z is lost in the loop below, so a further trial on this line must be
        // evaluated in full.
        interpolate = false;
        for (unsigned long i = 0; i < n; ++i) held[i] = c + t * (held[i] - c);
        held_theta = line_theta;
        held_kind = Held::z;
        last_interpolated = false;
    }
    // After a fully evaluated trial, held may since have been turned into Hessian weights or moved
    // to another point; z is then rebuilt. The comparison of parameters is exact.
    if (held_kind != Held::z || held_theta != line_theta) full_evaluation(line_theta, nullptr);
    // Reuses z, so X is needed only for the transposed product; the returned loss is dropped.
    evaluate(held_theta.data(), false, &g);
}

void LogisticObjective::hold_weights(const std::vector<double>& theta) {
    if (held_kind == Held::weights && held_theta == theta) return;
    if (held_kind != Held::z || held_theta != theta) {
        held_kind = Held::nothing;
        interpolate = false;
        held.assign(n, theta[features]);
        // The n > 0 test matters because BLAS requires a leading dimension of at least 1.
        if (n > 0 && features > 0)
            cblas_dgemv(CblasColMajor, CblasNoTrans, blas_rows, blas_features, 1.0, X, blas_rows,
                        theta.data(), 1, 1.0, held.data(), 1);
    }
    // The weights overwrite z in place, so held counts as neither until the loop is finished. A
    // weight is largest at z = 0, where s = 0.5 gives 0.25.
    held_kind = Held::nothing;
    interpolate = false;
    for (unsigned long i = 0; i < n; ++i) {
        const double s = sigmoid(held[i]);
        held[i] = s * (1.0 - s);
    }
    held_theta = theta;
    held_kind = Held::weights;
}

// Computes [X | 1]^T diag(w) [X | 1] v + lambda v without forming the Hessian. hv must not be the
// same vector as v, which is still read after hv is filled.
void LogisticObjective::hessianVectorProduct(const std::vector<double>& theta,
                                             const std::vector<double>& v,
                                             std::vector<double>& hv) {
    if (theta.size() != m || v.size() != m)
        throw std::runtime_error("theta or v size does not match number of features");
    // Newton's inner solve applies the Hessian at one point many times: the
    // weights are computed once per point, from the z its evaluation left.
    hold_weights(theta);
    const std::size_t rows = block_rows();
    const std::size_t blocks = (n + rows - 1) / rows;
    // Slices are m wide here, with no loss slot: feature entries start at 0 and the intercept's
    // sum sits at index features.
    partials.assign(blocks * m, 0.0);
    const std::size_t sub = sub_rows();
    const double* w = held.data();
    const double* vd = v.data();
    // One pass: per sub-block q = [X | 1] v, scaled by the weights, then its
    // share of [X | 1]^T q while the sub-block is in cache.
    over_blocks(n, rows, features, [&](std::size_t begin, std::size_t end) {
        double* part = partials.data() + (begin / rows) * m;
        std::vector<double> q(std::min(sub, end - begin));
        double qsum = 0.0;
        for (std::size_t b0 = begin; b0 < end; b0 += sub) {
            const std::size_t b1 = std::min(end, b0 + sub);
            const int len = static_cast<int>(b1 - b0);
            std::fill(q.begin(), q.begin() + len, vd[features]);
            if (features > 0)
                cblas_dgemv(CblasColMajor, CblasNoTrans, len, blas_features, 1.0, X + b0, blas_rows,
                            vd, 1, 1.0, q.data(), 1);
            for (std::size_t i = b0; i < b1; ++i) {
                q[i - b0] *= w[i];
                qsum += q[i - b0];
            }
            if (features > 0)
                cblas_dgemv(CblasColMajor, CblasTrans, len, blas_features, 1.0, X + b0, blas_rows,
                            q.data(), 1, 1.0, part, 1);
        }
        part[features] = qsum;
    });
    hv.resize(m);
    add_partials(blocks, m, hv.data());
    for (unsigned long k = 0; k < m; ++k) hv[k] += lambda * vd[k];
}

}  // namespace quorbin
