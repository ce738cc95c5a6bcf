#include "logistic/logistic_objective.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include <cblas.h>

#include "core/matrix_utils.hpp"
#include "logistic/sigmoid.hpp"

namespace quorbin {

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

double LogisticObjective::lossAndGradient(const std::vector<double>& theta,
                                          std::vector<double>& g) {
    if (theta.size() != m) throw std::runtime_error("theta size does not match number of features");
    linear_part(theta, z);

    // One pass: the loss terms, the residuals s - y (kept in z) and the
    // Hessian weights s(1 - s) for a later Hessian-vector product here.
    curvature.resize(n);
    double f = 0.0;
    for (unsigned long i = 0; i < n; ++i) {
        const double s = sigmoid(z[i]);
        const double yi = y[i];
        // A term whose label factor is exactly zero contributes exactly
        // zero (its logarithm is finite), so its logarithm is skipped.
        double term = 0.0;
        if (yi != 1.0) term += (yi - 1.0) * std::log(1.000000000000001 - s);
        if (yi != 0.0) term -= yi * std::log(s + 1e-15);
        f += term;
        curvature[i] = s * (1.0 - s);
        z[i] = s - yi;
    }
    curvature_theta = theta;
    curvature_valid = true;

    const double nrm = cblas_dnrm2(blas_features + 1, theta.data(), 1);
    f += 0.5 * lambda * nrm * nrm;
    transposed_part(z, theta, g);
    return f;
}

void LogisticObjective::hessianVectorProduct(const std::vector<double>& theta,
                                             const std::vector<double>& v,
                                             std::vector<double>& hv) {
    if (theta.size() != m || v.size() != m)
        throw std::runtime_error("theta or v size does not match number of features");
    const bool cached = curvature_valid && curvature_theta.size() == m &&
                        std::memcmp(curvature_theta.data(), theta.data(), m * sizeof(double)) == 0;
    if (!cached) {
        linear_part(theta, z);
        curvature.resize(n);
        for (unsigned long i = 0; i < n; ++i) {
            const double s = sigmoid(z[i]);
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
