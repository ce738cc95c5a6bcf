#include "logistic/logistic_objective.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <cblas.h>

#include "core/blas_threads.hpp"
#include "core/matrix_utils.hpp"
#include "core/parallel.hpp"
#include "logistic/sigmoid.hpp"

namespace quorbin {

namespace {

// The loss term of one sample. A term whose label factor is exactly zero
// contributes exactly zero (its logarithm is finite), so a label of 0 or 1
// needs one logarithm, whose argument is chosen without a branch on the
// label (labels in random order would make that branch unpredictable).
inline double loss_term(double s, double yi) {
    const double a = 1.000000000000001 - s;
    const double b = s + 1e-15;
    if (yi == 0.0 || yi == 1.0) return -std::log(yi == 0.0 ? a : b);
    return (yi - 1.0) * std::log(a) - yi * std::log(b);
}

// Runs body(begin, end) over [0, n) in blocks of `rows`: as a parallel loop,
// or on the calling thread when there is one block or the matrix (n x
// features) is too small to share; not at all when n is 0. The blocks are
// the same either way, so are the results.
template <class Body>
void over_blocks(std::size_t n, std::size_t rows, std::size_t features, Body&& body) {
    if (n == 0) return;
    const double values =
        static_cast<double>(n) * static_cast<double>(std::max<std::size_t>(features, 1));
    if (n <= rows || values < 32768.0) {
        SmallBlasScope blas(4.0 * values);
        for (std::size_t b = 0; b < n; b += rows) body(b, std::min(n, b + rows));
        return;
    }
    parallel_blocks(n, rows, body);
}

}  // namespace

LogisticObjective::LogisticObjective(const std::vector<double>& samples,
                                     const std::vector<double>& targets, int rows, int columns,
                                     double penalty)
    : X(samples.data()),
      y(targets.data()),
      lambda(penalty),
      n(static_cast<unsigned long>(rows)),
      m(static_cast<unsigned long>(columns)),
      features(static_cast<unsigned long>(columns) - 1) {
    if (rows < 0 || columns < 1 || samples.size() != n * features)
        throw std::runtime_error("X_config size does not match n * m");
    if (targets.size() != n) throw std::runtime_error("y size does not match n");
    blas_rows = rows;
    blas_features = columns - 1;
}

LogisticObjective::LogisticObjective(const MatrixView& samples, const double* targets,
                                     double penalty)
    : X(samples.data),
      y(targets),
      lambda(penalty),
      n(samples.n),
      m(samples.m + 1),
      features(samples.m) {
    check_int32_sizes(n, features);
    blas_rows = static_cast<int>(n);
    blas_features = static_cast<int>(features);
}

std::size_t LogisticObjective::block_rows() const {
    // Sixteen blocks once n allows, so that two or more threads share the
    // work evenly, of at most 8192 rows so that the partial sums stay small.
    return std::max<std::size_t>(256, std::min<std::size_t>(8192, (n + 15) / 16));
}

void LogisticObjective::check_parameters(const std::vector<double>& theta) const {
    if (theta.size() != m) throw std::runtime_error("theta size does not match number of features");
}

double LogisticObjective::penalty_term(const std::vector<double>& theta) const {
    const double nrm = cblas_dnrm2(blas_features + 1, theta.data(), 1);
    return 0.5 * lambda * nrm * nrm;
}

double LogisticObjective::evaluate(Point& p, bool compute_z, std::vector<double>* g) {
    const std::size_t rows = block_rows();
    const std::size_t blocks = (n + rows - 1) / rows;
    // Per block: the loss, the feature entries of [X | 1]^T r, the sum of r.
    const std::size_t stride = m + 1;
    partials.assign(blocks * stride, 0.0);
    p.z.resize(n);
    residual.resize(n);
    // Rows of a sub-block whose part of X (about 256 KiB) stays in cache
    // between the two products.
    const std::size_t sub = std::max<std::size_t>(16, 32768 / std::max<std::size_t>(features, 1));
    const double* theta = p.theta.data();
    double* z = p.z.data();
    double* r = residual.data();
    const bool gradient = g != nullptr;
    over_blocks(n, rows, features, [&](std::size_t begin, std::size_t end) {
        double* part = partials.data() + (begin / rows) * stride;
        double loss = 0.0, rsum = 0.0;
        for (std::size_t b0 = begin; b0 < end; b0 += sub) {
            const std::size_t b1 = std::min(end, b0 + sub);
            const int len = static_cast<int>(b1 - b0);
            if (compute_z) {
                std::fill(z + b0, z + b1, theta[features]);
                if (features > 0)
                    cblas_dgemv(CblasColMajor, CblasNoTrans, len, blas_features, 1.0, X + b0,
                                blas_rows, theta, 1, 1.0, z + b0, 1);
            }
            for (std::size_t i = b0; i < b1; ++i) {
                const double s = sigmoid(z[i]);
                loss += loss_term(s, y[i]);
                r[i] = s - y[i];
                rsum += r[i];
            }
            if (gradient && features > 0)
                cblas_dgemv(CblasColMajor, CblasTrans, len, blas_features, 1.0, X + b0, blas_rows,
                            r + b0, 1, 1.0, part + 1, 1);
        }
        part[0] = loss;
        part[m] = rsum;
    });
    double f = 0.0;
    for (std::size_t c = 0; c < blocks; ++c) f += partials[c * stride];
    f += penalty_term(p.theta);
    if (gradient) {
        g->assign(m, 0.0);
        double* gd = g->data();
        for (std::size_t c = 0; c < blocks; ++c) {
            const double* part = partials.data() + c * stride + 1;
            for (std::size_t k = 0; k < m; ++k) gd[k] += part[k];
        }
        for (std::size_t k = 0; k < m; ++k) gd[k] += lambda * theta[k];
    }
    return f;
}

double LogisticObjective::lossAndGradient(const std::vector<double>& theta,
                                          std::vector<double>& g) {
    check_parameters(theta);
    base.theta = theta;
    base.valid = false;
    const double f = evaluate(base, true, &g);
    base.valid = true;
    return f;
}

void LogisticObjective::start_line(const std::vector<double>& x, const std::vector<double>& d) {
    check_parameters(x);
    if (d.size() != m)
        throw std::runtime_error("theta or v size does not match number of features");
    // The line starts where the previous search ended (or at the last full
    // evaluation): its z is known.
    for (Point* p : {&first, &trial}) {
        if (p->valid && p->theta == x) {
            std::swap(base, *p);
            break;
        }
    }
    if (!(base.valid && base.theta == x)) {
        base.theta = x;
        base.valid = false;
        evaluate(base, true, nullptr);
        base.valid = true;
    }
    first.valid = false;
    trial.valid = false;
    line_x = &x;
    line_d = &d;
    line_trials = 0;
    last = nullptr;
}

double LogisticObjective::line_value(double alpha, std::vector<double>& g, bool& with_gradient) {
    if (line_x == nullptr) throw std::logic_error("line_value called before start_line");
    ++line_trials;
    if (line_trials == 1 || !interpolate) {
        Point& p = line_trials == 1 ? first : trial;
        optim::point_on_line(*line_x, alpha, *line_d, p.theta);
        p.valid = false;
        const double f = evaluate(p, true, &g);
        p.valid = true;
        last = &p;
        with_gradient = true;
        if (line_trials == 1) {
            first_alpha = alpha;
            interpolate = std::isfinite(alpha) && alpha != 0.0 && all_finite(p.z.data(), n);
        }
        return f;
    }
    // z(alpha) = z(0) + (alpha / first_alpha) (z(first_alpha) - z(0)).
    optim::point_on_line(*line_x, alpha, *line_d, trial.theta);
    trial.z.resize(n);
    const double t = alpha / first_alpha;
    const std::size_t rows = block_rows();
    const std::size_t blocks = (n + rows - 1) / rows;
    partials.assign(blocks, 0.0);
    const double* z0 = base.z.data();
    const double* z1 = first.z.data();
    double* z = trial.z.data();
    over_blocks(n, rows, features, [&](std::size_t begin, std::size_t end) {
        double loss = 0.0;
        for (std::size_t i = begin; i < end; ++i) {
            z[i] = z0[i] + t * (z1[i] - z0[i]);
            loss += loss_term(sigmoid(z[i]), y[i]);
        }
        partials[begin / rows] = loss;
    });
    double f = 0.0;
    for (std::size_t c = 0; c < blocks; ++c) f += partials[c];
    f += penalty_term(trial.theta);
    trial.valid = true;
    last = &trial;
    with_gradient = false;
    return f;
}

void LogisticObjective::line_gradient(std::vector<double>& g) {
    if (last == nullptr) throw std::logic_error("line_gradient called before line_value");
    evaluate(*last, false, &g);
}

void LogisticObjective::linear_part(const std::vector<double>& theta,
                                    std::vector<double>& out) const {
    out.assign(n, theta[features]);
    if (n == 0 || features == 0) return;
    cblas_dgemv(CblasColMajor, CblasNoTrans, blas_rows, blas_features, 1.0, X, blas_rows,
                theta.data(), 1, 1.0, out.data(), 1);
}

void LogisticObjective::transposed_part(const std::vector<double>& r, const std::vector<double>& t,
                                        std::vector<double>& out) const {
    out.assign(m, 0.0);
    if (n > 0 && features > 0)
        cblas_dgemv(CblasColMajor, CblasTrans, blas_rows, blas_features, 1.0, X, blas_rows,
                    r.data(), 1, 0.0, out.data(), 1);
    double sum = 0.0;
    for (unsigned long i = 0; i < n; ++i) sum += r[i];
    out[features] = sum;
    for (unsigned long k = 0; k < m; ++k) out[k] += lambda * t[k];
}

void LogisticObjective::hessianVectorProduct(const std::vector<double>& theta,
                                             const std::vector<double>& v,
                                             std::vector<double>& hv) {
    if (theta.size() != m || v.size() != m)
        throw std::runtime_error("theta or v size does not match number of features");
    const bool cached = curvature_valid && curvature_theta.size() == m &&
                        std::memcmp(curvature_theta.data(), theta.data(), m * sizeof(double)) == 0;
    if (!cached) {
        // z at theta is known when theta is a point evaluated last (the
        // point a line search accepted); else one product gives it.
        const std::vector<double>* z = nullptr;
        for (const Point* p : {&base, &first, &trial}) {
            if (p->valid && p->theta.size() == m && p->z.size() == n &&
                std::memcmp(p->theta.data(), theta.data(), m * sizeof(double)) == 0) {
                z = &p->z;
                break;
            }
        }
        if (z == nullptr) {
            linear_part(theta, hz);
            z = &hz;
        }
        curvature.resize(n);
        for (unsigned long i = 0; i < n; ++i) {
            const double s = sigmoid((*z)[i]);
            curvature[i] = s * (1.0 - s);
        }
        curvature_theta = theta;
        curvature_valid = true;
    }
    linear_part(v, q);
    for (unsigned long i = 0; i < n; ++i) q[i] *= curvature[i];
    transposed_part(q, v, hv);
}

}  // namespace quorbin
