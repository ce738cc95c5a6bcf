#include "logistic/logistic_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/blas.hpp"
#include "core/matrix_utils.hpp"
#include "core/parallel.hpp"
#include "logistic/logistic_proximal.hpp"
#include "logistic/row_blocks.hpp"
#include "logistic/sigmoid.hpp"
#include "optim/lbfgs.hpp"
#include "optim/newton.hpp"
#include "sparse/sparse_ops.hpp"

namespace quorbin {

namespace {

// log(1 + e^z) without overflow.
inline double log1p_exp(double z) {
    return z > 0.0 ? z + std::log1p(std::exp(-z)) : std::log1p(std::exp(z));
}

// Of one sample's K outputs z (stride `step` apart): the probabilities into
// prob (stride 1) and the log of the softmax denominator, log sum_k e^z_k.
inline double softmax(const double* z, std::size_t step, std::size_t K, double* prob) {
    double top = z[0];
    for (std::size_t k = 1; k < K; ++k) top = std::max(top, z[k * step]);
    double sum = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
        prob[k] = std::exp(z[k * step] - top);
        sum += prob[k];
    }
    const double inv = 1.0 / sum;
    for (std::size_t k = 0; k < K; ++k) prob[k] *= inv;
    return top + std::log(sum);
}

}  // namespace

LogisticModelObjective::LogisticModelObjective(const LogisticProblem& problem)
    : X(problem.X.data),
      sample_major(problem.sample_major),
      is_sparse(problem.sparse != nullptr),
      codes(problem.codes),
      weights(problem.weights),
      n(problem.sparse ? problem.sparse->n : problem.X.n),
      m(problem.sparse ? problem.sparse->m : problem.X.m),
      K(problem.classes <= 2 ? 1 : static_cast<std::size_t>(problem.classes)),
      p(m + (problem.fit_intercept ? 1 : 0)),
      intercept(problem.fit_intercept) {
    if (is_sparse) {
        if (problem.sparse->by_rows) {
            csr = *problem.sparse;
        } else {
            csr_copy = sparse::other_layout(*problem.sparse);
            csr = csr_copy.view();
        }
    }
    if (problem.classes < 2) throw std::invalid_argument("logistic model: needs 2 or more classes");
    if (n == 0 || codes == nullptr) throw std::invalid_argument("logistic model: no samples");
    if (!(problem.C > 0.0) || !std::isfinite(problem.C))
        throw std::invalid_argument("logistic model: C must be positive and finite");
    if (!is_sparse) check_int32_sizes(n, m);  // BLAS sizes; the sparse passes use none
    check_int32_sizes(K, p);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += weight(i);
    if (!(total > 0.0) || !std::isfinite(total))
        throw std::invalid_argument(
            "logistic model: the sample weights must sum to a positive "
            "finite value");
    if (!(problem.l2 >= 0.0) || !std::isfinite(problem.l2) || !(problem.l1 >= 0.0) ||
        !std::isfinite(problem.l1))
        throw std::invalid_argument(
            "logistic model: the penalty weights must be non-negative and finite");
    inv_total = 1.0 / total;
    lambda = problem.l2 / (problem.C * total);
    lambda1 = problem.l1 / (problem.C * total);
}

std::size_t LogisticModelObjective::block_rows() const {
    const std::size_t rows = row_blocks::block_rows(n);
    if (!is_sparse) return rows;
    // Every block adds into a partial of all K p parameters. A sparse X can
    // be far wider than a dense one could (hashed text features): fewer,
    // larger blocks then keep the partials within about 256 MiB.
    const std::size_t most = std::max<std::size_t>(1, (std::size_t(32) << 20) / (K * p + 1));
    return std::max(rows, (n + most - 1) / most);
}

std::size_t LogisticModelObjective::row_width() const {
    if (!is_sparse) return m;
    return std::max<std::size_t>(1, csr.entries() / std::max<std::size_t>(n, 1));
}

std::size_t LogisticModelObjective::sub_rows() const {
    return row_blocks::sub_rows(row_width());
}

void LogisticModelObjective::outputs_of(const double* theta, std::size_t b0, std::size_t b1,
                                        double* Z) const {
    const std::size_t len = b1 - b0;
    for (std::size_t k = 0; k < K; ++k)
        std::fill(Z + k * len, Z + (k + 1) * len, intercept ? theta[k * p + m] : 0.0);
    if (m == 0) return;
    if (is_sparse) {
        sparse::rows_times_dense(csr, b0, b1, theta, K, p, Z, len);
        return;
    }
    const int rows = static_cast<int>(len), cols = static_cast<int>(m);
    const int outs = static_cast<int>(K), ldt = static_cast<int>(p);
    if (sample_major) {
        // The block's rows are the columns of an m x len column-major matrix.
        const double* A = X + b0 * m;
        if (K == 1)
            cblas_dgemv(CblasColMajor, CblasTrans, cols, rows, 1.0, A, cols, theta, 1, 1.0, Z, 1);
        else
            cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, rows, outs, cols, 1.0, A, cols,
                        theta, ldt, 1.0, Z, rows);
        return;
    }
    const int ld = static_cast<int>(n);
    if (K == 1)
        cblas_dgemv(CblasColMajor, CblasNoTrans, rows, cols, 1.0, X + b0, ld, theta, 1, 1.0, Z, 1);
    else
        cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, rows, outs, cols, 1.0, X + b0, ld,
                    theta, ldt, 1.0, Z, rows);
}

void LogisticModelObjective::add_transposed_product(const double* R, std::size_t b0, std::size_t b1,
                                                    double* part) const {
    const std::size_t len = b1 - b0;
    if (intercept)
        for (std::size_t k = 0; k < K; ++k) {
            double s = 0.0;
            for (std::size_t i = 0; i < len; ++i) s += R[k * len + i];
            part[k * p + m] += s;
        }
    if (m == 0) return;
    if (is_sparse) {
        sparse::rows_transpose_times_dense(csr, b0, b1, R, K, len, part, p);
        return;
    }
    const int rows = static_cast<int>(len), cols = static_cast<int>(m);
    const int outs = static_cast<int>(K), ldt = static_cast<int>(p);
    if (sample_major) {
        const double* A = X + b0 * m;  // m x len, column-major
        if (K == 1)
            cblas_dgemv(CblasColMajor, CblasNoTrans, cols, rows, 1.0, A, cols, R, 1, 1.0, part, 1);
        else
            cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, cols, outs, rows, 1.0, A, cols,
                        R, rows, 1.0, part, ldt);
        return;
    }
    const int ld = static_cast<int>(n);
    if (K == 1)
        cblas_dgemv(CblasColMajor, CblasTrans, rows, cols, 1.0, X + b0, ld, R, 1, 1.0, part, 1);
    else
        cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, cols, outs, rows, 1.0, X + b0, ld, R,
                    rows, 1.0, part, ldt);
}

double LogisticModelObjective::evaluate(const double* theta, std::vector<double>* g, bool keep) {
    const std::size_t rows = block_rows(), blocks = (n + rows - 1) / rows, sub = sub_rows();
    // Per block: the weighted loss, then the K x p gradient entries.
    const std::size_t count = 1 + K * p;
    partials.assign(blocks * count, 0.0);
    if (keep) probabilities.resize(n * K);
    row_blocks::over_blocks(n, rows, row_width(), [&](std::size_t begin, std::size_t end) {
        double* part = partials.data() + (begin / rows) * count;
        const std::size_t cap = std::min(sub, end - begin);
        std::vector<double> Z(cap * K), prob(K);
        double loss = 0.0;
        for (std::size_t b0 = begin; b0 < end; b0 += sub) {
            const std::size_t b1 = std::min(end, b0 + sub), len = b1 - b0;
            outputs_of(theta, b0, b1, Z.data());
            // Z becomes the residuals w_i / S (p_ik - [y_i = k]) in place.
            for (std::size_t i = 0; i < len; ++i) {
                const std::size_t s = b0 + i;
                const double w = weight(s);
                const auto y = static_cast<std::size_t>(codes[s]);
                if (K == 1) {
                    const double z = Z[i], target = y == 1 ? 1.0 : 0.0;
                    const double prob1 = sigmoid(z);
                    if (w != 0.0) loss += w * (log1p_exp(z) - target * z);
                    Z[i] = w * inv_total * (prob1 - target);
                    if (keep) probabilities[s] = prob1;
                    continue;
                }
                const double log_norm = softmax(Z.data() + i, len, K, prob.data());
                if (w != 0.0) loss += w * (log_norm - Z[y * len + i]);
                const double scale = w * inv_total;
                for (std::size_t k = 0; k < K; ++k)
                    Z[k * len + i] = scale * (prob[k] - (k == y ? 1.0 : 0.0));
                if (keep) std::copy(prob.begin(), prob.end(), probabilities.begin() + s * K);
            }
            if (g) add_transposed_product(Z.data(), b0, b1, part + 1);
        }
        part[0] = loss;
    });
    std::vector<double> total(count);
    row_blocks::add_partials(partials.data(), blocks, count, total.data());
    double penalty = 0.0;
    for (std::size_t k = 0; k < K; ++k)
        for (std::size_t j = 0; j < m; ++j) penalty += theta[k * p + j] * theta[k * p + j];
    const double f = total[0] * inv_total + 0.5 * lambda * penalty;
    if (g) {
        g->assign(total.begin() + 1, total.end());
        for (std::size_t k = 0; k < K; ++k)
            for (std::size_t j = 0; j < m; ++j) (*g)[k * p + j] += lambda * theta[k * p + j];
    }
    if (keep) held_theta.assign(theta, theta + K * p);
    return f;
}

double LogisticModelObjective::value_and_gradient(const std::vector<double>& theta,
                                                  std::vector<double>& g) {
    if (theta.size() != size())
        throw std::invalid_argument("logistic model: wrong parameter count");
    // The probabilities are kept only once a Hessian product has asked for
    // them (Newton's runs), where the next product is taken at this point.
    return evaluate(theta.data(), &g, !probabilities.empty());
}

void LogisticModelObjective::hessian_product(const std::vector<double>& theta,
                                             const std::vector<double>& v,
                                             std::vector<double>& hv) {
    if (theta.size() != size() || v.size() != size())
        throw std::invalid_argument("logistic model: wrong parameter count");
    if (probabilities.empty() || held_theta != theta) evaluate(theta.data(), nullptr, true);
    const std::size_t rows = block_rows(), blocks = (n + rows - 1) / rows, sub = sub_rows();
    const std::size_t count = K * p;
    partials.assign(blocks * count, 0.0);
    const double* P = probabilities.data();
    // One pass: per sub-block U = X V^T + v_b, its Hessian weighting, then
    // its share of X^T while the sub-block is in cache.
    row_blocks::over_blocks(n, rows, row_width(), [&](std::size_t begin, std::size_t end) {
        double* part = partials.data() + (begin / rows) * count;
        std::vector<double> U(std::min(sub, end - begin) * K);
        for (std::size_t b0 = begin; b0 < end; b0 += sub) {
            const std::size_t b1 = std::min(end, b0 + sub), len = b1 - b0;
            outputs_of(v.data(), b0, b1, U.data());
            for (std::size_t i = 0; i < len; ++i) {
                const std::size_t s = b0 + i;
                const double scale = weight(s) * inv_total;
                if (K == 1) {
                    U[i] *= scale * P[s] * (1.0 - P[s]);
                    continue;
                }
                const double* prob = P + s * K;
                double mean = 0.0;
                for (std::size_t k = 0; k < K; ++k) mean += prob[k] * U[k * len + i];
                for (std::size_t k = 0; k < K; ++k)
                    U[k * len + i] = scale * prob[k] * (U[k * len + i] - mean);
            }
            add_transposed_product(U.data(), b0, b1, part);
        }
    });
    hv.resize(count);
    row_blocks::add_partials(partials.data(), blocks, count, hv.data());
    for (std::size_t k = 0; k < K; ++k)
        for (std::size_t j = 0; j < m; ++j) hv[k * p + j] += lambda * v[k * p + j];
}

void LogisticModelObjective::hessian_matrix(const std::vector<double>& theta, HessianForm form,
                                            std::vector<double>& H) {
    if (theta.size() != size())
        throw std::invalid_argument("logistic model: wrong parameter count");
    if (probabilities.empty() || held_theta != theta) evaluate(theta.data(), nullptr, true);
    const std::size_t P = K * p;
    // With one output the blocks of one output are the whole matrix.
    if (K == 1 && form == HessianForm::per_output) form = HessianForm::full;
    const std::size_t entries = form == HessianForm::full         ? P * P
                                : form == HessianForm::per_output ? K * p * p
                                                                  : P;
    // Partial sums over a fixed number of row groups (by the shape only, so
    // the result is the same on every thread count), fewer for big matrices.
    const std::size_t budget = std::size_t(1) << 24;
    std::size_t groups = std::max<std::size_t>(1, std::min<std::size_t>(16, budget / entries));
    groups = std::min(groups, std::max<std::size_t>(1, n / 256));
    const std::size_t group_rows = (n + groups - 1) / groups;
    groups = (n + group_rows - 1) / group_rows;
    std::vector<double> parts(groups * entries, 0.0);
    const double* Pr = probabilities.data();
    // Sub-blocks whose weighted copies stay within 2 MiB (many classes make
    // the multinomial copy K times wider than X).
    const std::size_t sub = std::max<std::size_t>(
        1, std::min(sub_rows(), (std::size_t(1) << 18) / std::max<std::size_t>(P, 1)));
    const auto run = [&](std::size_t begin, std::size_t end) {
        double* part = parts.data() + (begin / group_rows) * entries;
        const std::size_t cap = std::min(sub, end - begin);
        // Weighted copies of a sub-block's rows [x_i, 1]: cap x p per output
        // (column-major), and for the full multinomial form cap x K p.
        std::vector<double> B(form == HessianForm::diagonal ? 0 : cap * p);
        std::vector<double> A(form == HessianForm::full && K > 1 ? cap * P : 0);
        const auto x = [&](std::size_t i, std::size_t j) {
            if (j == m) return 1.0;
            return sample_major ? X[i * m + j] : X[j * n + i];
        };
        // h(i, k): the curvature weight of output k at sample i.
        const auto h = [&](std::size_t i, std::size_t k) {
            if (K == 1) return Pr[i] * (1.0 - Pr[i]);
            const double q = Pr[i * K + k];
            return form == HessianForm::full ? q : q * (1.0 - q);
        };
        for (std::size_t b0 = begin; b0 < end; b0 += sub) {
            const std::size_t b1 = std::min(end, b0 + sub), len = b1 - b0;
            const int rows = static_cast<int>(len);
            if (form == HessianForm::diagonal) {
                for (std::size_t i = b0; i < b1; ++i) {
                    const double w = weight(i) * inv_total;
                    if (w == 0.0) continue;
                    for (std::size_t k = 0; k < K; ++k) {
                        const double s = w * h(i, k);
                        for (std::size_t j = 0; j < p; ++j) {
                            const double v = x(i, j);
                            part[k * p + j] += s * v * v;
                        }
                    }
                }
                continue;
            }
            for (std::size_t k = 0; k < K; ++k) {
                for (std::size_t r = 0; r < len; ++r) {
                    const double s = std::sqrt(weight(b0 + r) * inv_total * h(b0 + r, k));
                    for (std::size_t j = 0; j < p; ++j) B[j * len + r] = s * x(b0 + r, j);
                }
                double* block =
                    form == HessianForm::full ? part + k * p * P + k * p : part + k * p * p;
                const int ld = static_cast<int>(form == HessianForm::full ? P : p);
                cblas_dsyrk(CblasColMajor, CblasUpper, CblasTrans, static_cast<int>(p), rows, 1.0,
                            B.data(), rows, 1.0, block, ld);
            }
            if (form == HessianForm::full && K > 1) {
                // Minus the outer products of sqrt(w_i) (p_i (x) [x_i, 1]).
                for (std::size_t r = 0; r < len; ++r) {
                    const double s = std::sqrt(weight(b0 + r) * inv_total);
                    for (std::size_t k = 0; k < K; ++k) {
                        const double q = s * Pr[(b0 + r) * K + k];
                        for (std::size_t j = 0; j < p; ++j)
                            A[(k * p + j) * len + r] = q * x(b0 + r, j);
                    }
                }
                cblas_dsyrk(CblasColMajor, CblasUpper, CblasTrans, static_cast<int>(P), rows, -1.0,
                            A.data(), rows, 1.0, part, static_cast<int>(P));
            }
        }
    };
    // A sparse X: per sample, the weighted outer products of its stored
    // entries (and the intercept's 1) only, added into the upper triangles;
    // O(entries per row ^ 2) per sample and output pair.
    const auto run_sparse = [&](std::size_t begin, std::size_t end) {
        double* part = parts.data() + (begin / group_rows) * entries;
        std::vector<std::size_t> cols;
        std::vector<double> vals;
        for (std::size_t i = begin; i < end; ++i) {
            const double w = weight(i) * inv_total;
            if (w == 0.0) continue;
            cols.clear();
            vals.clear();
            for (std::size_t q = csr.begin(i), e = csr.end(i); q != e; ++q) {
                cols.push_back(static_cast<std::size_t>(csr.minor[q]));
                vals.push_back(csr.values[q]);
            }
            if (intercept) {
                cols.push_back(m);
                vals.push_back(1.0);
            }
            const std::size_t L = cols.size();
            if (K == 1 || form != HessianForm::full) {
                // One output at a time: its diagonal, or its p x p block
                // (the whole matrix when K is 1).
                for (std::size_t k = 0; k < K; ++k) {
                    const double pr = K == 1 ? Pr[i] : Pr[i * K + k];
                    const double s = w * pr * (1.0 - pr);
                    if (s == 0.0) continue;
                    if (form == HessianForm::diagonal) {
                        for (std::size_t a = 0; a < L; ++a)
                            part[k * p + cols[a]] += s * vals[a] * vals[a];
                        continue;
                    }
                    double* block = part + k * p * p;
                    for (std::size_t a = 0; a < L; ++a) {
                        const double sa = s * vals[a];
                        for (std::size_t b = 0; b < L; ++b)
                            if (cols[a] <= cols[b]) block[cols[b] * p + cols[a]] += sa * vals[b];
                    }
                }
                continue;
            }
            // The full multinomial matrix: block (k, l) adds
            // w (delta_kl q_k - q_k q_l) x x^T; the upper triangle holds the
            // blocks l > k whole and the upper triangles of the blocks l = k.
            const double* q = Pr + i * K;
            for (std::size_t k = 0; k < K; ++k) {
                for (std::size_t l = k; l < K; ++l) {
                    const double c = w * ((k == l ? q[k] : 0.0) - q[k] * q[l]);
                    if (c == 0.0) continue;
                    double* block = part + (l * p) * P + k * p;
                    for (std::size_t a = 0; a < L; ++a) {
                        const double ca = c * vals[a];
                        for (std::size_t b = 0; b < L; ++b)
                            if (k < l || cols[a] <= cols[b])
                                block[cols[b] * P + cols[a]] += ca * vals[b];
                    }
                }
            }
        }
    };
    if (groups == 1) {
        SmallBlasScope blas(static_cast<double>(n) * static_cast<double>(entries));
        if (is_sparse)
            run_sparse(0, n);
        else
            run(0, n);
    } else if (is_sparse) {
        parallel_blocks(n, group_rows, run_sparse);
    } else {
        parallel_blocks(n, group_rows, run);
    }
    H.assign(entries, 0.0);
    row_blocks::add_partials(parts.data(), groups, entries, H.data());
    // The lower triangles from the upper ones, then the L2 term.
    const auto mirror = [&](double* M, std::size_t order) {
        for (std::size_t c = 0; c < order; ++c)
            for (std::size_t r = c + 1; r < order; ++r) M[c * order + r] = M[r * order + c];
    };
    if (form == HessianForm::full) mirror(H.data(), P);
    if (form == HessianForm::per_output)
        for (std::size_t k = 0; k < K; ++k) mirror(H.data() + k * p * p, p);
    for (std::size_t i = 0; i < P; ++i) {
        if (!penalised(i)) continue;
        const std::size_t k = i / p, j = i % p;
        if (form == HessianForm::full)
            H[i * P + i] += lambda;
        else if (form == HessianForm::per_output)
            H[k * p * p + j * p + j] += lambda;
        else
            H[i] += lambda;
    }
}

LogisticFit fit_logistic_model(const LogisticProblem& problem,
                               const LogisticFitSettings& settings) {
    LogisticModelObjective objective(problem);
    LogisticFit fit;
    fit.outputs = objective.outputs();
    fit.stride = objective.stride();
    fit.theta.assign(objective.size(), 0.0);
    if (settings.start) {
        if (settings.start->size() != objective.size())
            throw std::invalid_argument("logistic model: the starting point has the wrong size");
        fit.theta = *settings.start;
    }
    if (objective.l1_weight() > 0.0 && !settings.proximal)
        throw std::invalid_argument("logistic model: an L1 penalty needs the proximal solver");
    const optim::ValueAndGradient fg = [&](const std::vector<double>& x, std::vector<double>& g) {
        return objective.value_and_gradient(x, g);
    };
    optim::MinimizeReport report;
    double value = 0.0;
    if (settings.proximal) {
        value = minimize_logistic_proximal(objective, fit.theta, settings, report);
        // Softmax outputs are unchanged by adding one constant to every
        // intercept; the gradient methods keep their sum where it started
        // (zero from the zero start), and so does this one.
        if (problem.fit_intercept && fit.outputs > 1) {
            const std::size_t p = fit.stride, at = p - 1;
            double shift = 0.0, start_sum = 0.0;
            for (std::size_t k = 0; k < fit.outputs; ++k) {
                shift += fit.theta[k * p + at];
                if (settings.start) start_sum += (*settings.start)[k * p + at];
            }
            shift = (shift - start_sum) / static_cast<double>(fit.outputs);
            for (std::size_t k = 0; k < fit.outputs; ++k) fit.theta[k * p + at] -= shift;
        }
    } else if (settings.newton) {
        optim::NewtonSettings s;
        s.observer = settings.observer;
        s.maxIter = settings.max_iter;
        s.tol = settings.tol;
        s.max_norm = true;
        s.cg_max_iter = 200;
        s.cg_tol = 0.0;
        s.quiet = true;
        s.accept_rounding = true;
        const optim::HessianVectorProduct hv =
            [&](const std::vector<double>& x, const std::vector<double>& v,
                std::vector<double>& out) { objective.hessian_product(x, v, out); };
        value = optim::NewtonSolver(s).minimize(fit.theta, fg, hv, nullptr, &report);
    } else {
        optim::LbfgsSettings s;
        s.maxIter = settings.max_iter;
        s.tol = settings.tol;
        s.max_norm = true;
        s.ftol = 64.0 * std::numeric_limits<double>::epsilon();
        s.curvature_eps = std::numeric_limits<double>::epsilon();
        s.accept_rounding = true;
        s.observer = settings.observer;
        value = optim::LbfgsSolver(s).minimize(fit.theta, fg, nullptr, nullptr, &report);
    }
    // NaN or infinity in X (or values whose products overflow) show in the
    // objective's value.
    bool finite = std::isfinite(value);
    for (const double v : fit.theta) finite = finite && std::isfinite(v);
    if (!finite)
        throw std::runtime_error(
            "logistic model: the objective or the coefficients are not finite");
    fit.iterations = report.iterations;
    fit.converged = report.converged;
    return fit;
}

}  // namespace quorbin
