#include "svm/svm_classification.hpp"

#include <algorithm>
#include <memory>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include <cblas.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "core/matrix_utils.hpp"
#include "linear/linear_predict.hpp"
#include "svm/kernel_math.hpp"
#include "svm/random_features.hpp"

namespace quorbin {

namespace {

// Smallest change of an alpha that counts as progress.
constexpr double kMinStep = 1e-5;

// x^d for an integer exponent by repeated squaring (equal to pow(x, d) up
// to rounding, and much cheaper over a whole kernel table).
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

}  // namespace

SVMClassification::SVMClassification(double C, double tol, int max_passes, std::string kernel,
                                     bool gamma_scale, double gamma, double coef0, int degree,
                                     bool approx_kernel)
    : C(C),
      tol(tol),
      max_passes(max_passes),
      kernel(std::move(kernel)),
      gamma_scale(gamma_scale),
      gamma(gamma_scale ? 0.0 : gamma),
      coef0(coef0),
      degree(degree),
      approx_kernel(approx_kernel) {}

double SVMClassification::kernel_value(std::size_t i, std::size_t j) const {
    if (kernel != "linear" && kernel != "poly" && kernel != "rbf")
        throw std::invalid_argument("Unsupported kernel type");
    if (i >= n_train || j >= n_train || (kernel == "rbf" && squared_norms.size() != n_train))
        throw std::invalid_argument("kernel_value: sample index out of range");
    const double dot = n_features == 0 ? 0.0
                                       : cblas_ddot(static_cast<int>(n_features), X_train.data() + i,
                                                    static_cast<int>(n_train), X_train.data() + j,
                                                    static_cast<int>(n_train));
    if (kernel == "linear") return dot;
    if (kernel == "poly") return int_pow(dot + coef0, degree);
    return std::exp((2.0 * dot - squared_norms[i] - squared_norms[j]) * gamma);
}

void SVMClassification::compute_approx_features(const std::vector<double>& X,
                                                std::vector<double>& Z, unsigned long n,
                                                unsigned long m) const {
    if (rff_offsets.size() != n_random_features || rff_weights.size() != n_random_features * m)
        throw std::invalid_argument(
            "compute_approx_features: no random feature map for this feature count");
    if (X.size() != n * m) throw std::invalid_argument("compute_approx_features: X size does not match n * m");
    check_int32_sizes(n, std::max<unsigned long>(m, n_random_features), 0);
    RandomFeatureMap::map(X.data(), n, m, rff_weights, rff_offsets, n_random_features, Z);
}

// ---------------------------------------------------------------- fitting

void SVMClassification::fit(const std::vector<double>& X, const std::vector<double>& y,
                            unsigned long n, unsigned long m) {
    // Input checks come first and leave the object untouched.
    if (n == 0) throw std::invalid_argument("fit: X has no samples");
    if (m == 0) throw std::invalid_argument("fit: X has no features");
    if (X.size() != n * m) throw std::invalid_argument("fit: X size does not match n * m");
    if (y.size() < n) throw std::invalid_argument("fit: y must hold one label per sample");
    check_int32_sizes(n, std::max<unsigned long>(m, n_random_features), 0);
    if (!all_finite(X.data(), X.size()))
        throw std::invalid_argument("fit: X contains NaN or infinity");
    for (unsigned long i = 0; i < n; ++i)
        if (y[i] != 1.0 && y[i] != -1.0)
            throw std::invalid_argument("fit: labels must be -1 or +1");
    const bool uses_gamma = approx_kernel || kernel == "rbf";
    if (uses_gamma && !gamma_scale && !(std::isfinite(gamma) && gamma >= 0.0))
        throw std::invalid_argument("fit: gamma must be finite and >= 0");

    // From here on the previous model is replaced.
    initialized = true;
    fitted_ = false;
    calibrated = false;
    n_sweeps_ = 0;
    stop_reason_.clear();
    n_train = n;
    n_features = m;
    X_train.assign(X.begin(), X.begin() + static_cast<std::ptrdiff_t>(n * m));
    y_train.assign(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n));
    alphas.clear();
    weights.clear();
    squared_norms.clear();
    bias = 0.0;
    sv_X_.clear();
    sv_coef_.clear();
    sv_norms_.clear();
    n_sv_ = 0;

    if (gamma_scale) {
        // Variance of all n*m entries. The values are shifted by the first
        // entry first: the same variance mathematically, without the
        // cancellation of sum(x^2)/N - mean^2 on data far from zero, and
        // exactly zero for constant data.
        const std::size_t N = n * m;
        const double shift = X[0];
        double s = 0.0, s2 = 0.0;
        for (std::size_t k = 0; k < N; ++k) {
            const double d = X[k] - shift;
            s += d;
            s2 += d * d;
        }
        const double inv = 1.0 / static_cast<double>(N);
        const double mean = s * inv;
        double var = std::fma(-mean, mean, s2 * inv);
        if (!(var > 0.0) || !std::isfinite(var)) var = 1.0;
        gamma = 1.0 / (static_cast<double>(m) * var);
    }

    if (approx_kernel) {
        RandomFeatureMap::draw(gamma, m, n_random_features, rff_weights, rff_offsets);
        std::vector<double> Z;
        RandomFeatureMap::map(X_train.data(), n, m, rff_weights, rff_offsets, n_random_features,
                              Z);
        X_train = std::move(Z);
        n_features = n_random_features;
    }

    if (kernel == "linear") kind_ = KernelKind::Linear;
    else if (kernel == "poly") kind_ = KernelKind::Poly;
    else if (kernel == "rbf") kind_ = KernelKind::Rbf;
    else {
        kind_ = KernelKind::Unknown;
        throw std::invalid_argument("Unsupported kernel type");
    }

    // Squared norms: the diagonal of the linear kernel, and the norms the
    // Gaussian kernel is formed from.
    squared_norms.assign(n, 0.0);
    for (std::size_t f = 0; f < n_features; ++f) {
        const double* col = X_train.data() + f * n;
        for (std::size_t i = 0; i < n; ++i) squared_norms[i] += col[i] * col[i];
    }
    if (!all_finite(squared_norms.data(), n))
        throw std::invalid_argument("fit: feature values too large (squared norms overflow)");

    const KernelTable table = build_kernel_table();
    run_smo(table.get());
    finish_fit();
    fitted_ = true;
    raw_features_ = m;
}

SVMClassification::KernelTable SVMClassification::build_kernel_table() const {
    if (kind_ == KernelKind::Linear) return nullptr;
    const std::size_t n = n_train;
    // Every entry is written below, so the n*n buffer is left uninitialised.
    KernelTable table(new double[n * n]);
    double* K = table.get();
    // Lower triangle of the Gram matrix X X^T, entry (i, j), i >= j, at j*n + i.
    cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, static_cast<int>(n),
                static_cast<int>(n_features), 1.0, X_train.data(), static_cast<int>(n), 0.0, K,
                static_cast<int>(n));
    // For "rbf" the diagonal of the Gram matrix serves as the squared norms,
    // so that K(i, i) is exactly 1.
    std::vector<double> diag(n);
    for (std::size_t i = 0; i < n; ++i) diag[i] = K[i * n + i];
    const bool rbf = kind_ == KernelKind::Rbf;
    const double g = gamma, c0 = coef0;
    const std::int32_t deg = degree;

    // One pass over the lower triangle in T x T tiles: each tile is turned
    // into kernel values and also written, transposed, to the upper triangle.
    // Task J owns tile column J of the lower triangle and tile row J of the
    // upper one, so the tasks write disjoint entries.
    constexpr std::size_t T = 64;
    const std::size_t tiles = (n + T - 1) / T;
    const bool finite = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, tiles), true,
        [&](const tbb::blocked_range<std::size_t>& r, bool ok) {
            double tile[T * T];
            for (std::size_t bj = r.begin(); bj != r.end(); ++bj) {
                const std::size_t j0 = bj * T, j1 = std::min(n, j0 + T);
                for (std::size_t i0 = j0; i0 < n; i0 += T) {
                    const std::size_t i1 = std::min(n, i0 + T);
                    for (std::size_t j = j0; j < j1; ++j) {
                        double* col = K + j * n;
                        const std::size_t from = std::max(i0, j);
                        if (from >= i1) continue;
                        if (rbf) {
                            gaussian_from_dots(col + from, diag.data() + from, diag[j], g,
                                               col + from, i1 - from);
                        } else {
                            for (std::size_t i = from; i < i1; ++i)
                                col[i] = int_pow(col[i] + c0, deg);
                        }
                        double* out = tile + (j - j0) * T;
                        for (std::size_t i = from; i < i1; ++i) {
                            ok = ok && std::isfinite(col[i]);
                            out[i - i0] = col[i];
                        }
                    }
                    for (std::size_t i = i0; i < i1; ++i) {
                        double* row = K + i * n;
                        const std::size_t to = std::min(j1, i);
                        for (std::size_t j = j0; j < to; ++j) row[j] = tile[(j - j0) * T + (i - i0)];
                    }
                }
            }
            return ok;
        },
        [](bool a, bool b) { return a && b; });
    if (!finite)
        throw std::invalid_argument(
            "fit: the kernel produced non-finite values (reduce degree, coef0 or the feature scale)");
    return table;
}

void SVMClassification::run_smo(const double* table) {
    const std::size_t n = n_train;
    const std::size_t nf = n_features;
    const double* Xt = X_train.data();
    const double* y = y_train.data();
    const bool tabled = table != nullptr;
    const double* K = table;

    alphas.assign(n, 0.0);
    bias = 0.0;
    error_cache.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) error_cache[i] = -y[i];
    active.assign(n, 1.0);
    decision_sums_.assign(n, 0.0);
    double* a = alphas.data();
    double* g = decision_sums_.data();
    double* ec = error_cache.data();
    double* act = active.data();

    auto kern = [&](std::size_t i, std::size_t j) -> double {
        if (tabled) return K[i * n + j];
        return cblas_ddot(static_cast<int>(nf), Xt + i, static_cast<int>(n), Xt + j,
                          static_cast<int>(n));
    };
    auto kdiag = [&](std::size_t i) -> double {
        return tabled ? K[i * n + i] : squared_norms[i];
    };
    std::vector<double> step(nf);

    // Without a table, kernel rows K(k, .) = X x_k are computed on demand
    // (O(n m) each) and kept in a cache of at most kRowCacheBytes, so that a
    // sample that takes part in many updates costs O(n) per update after the
    // first. When the cache is full the least recently used row is dropped.
    std::vector<std::vector<double>> rows(tabled ? 0 : n);
    std::vector<std::uint64_t> row_stamp(tabled ? 0 : n, 0);
    std::vector<std::size_t> cached;
    std::uint64_t clock = 0;
    const std::size_t row_budget =
        std::max<std::size_t>(2, kRowCacheBytes / (std::max<std::size_t>(n, 1) * sizeof(double)));
    auto row = [&](std::size_t k) -> const double* {
        if (tabled) return K + k * n;
        row_stamp[k] = ++clock;
        if (!rows[k].empty()) return rows[k].data();
        std::vector<double> buffer;
        if (cached.size() >= row_budget) {
            std::size_t oldest = 0;
            for (std::size_t c = 1; c < cached.size(); ++c)
                if (row_stamp[cached[c]] < row_stamp[cached[oldest]]) oldest = c;
            buffer = std::move(rows[cached[oldest]]);
            rows[cached[oldest]].clear();
            cached[oldest] = k;
        } else {
            cached.push_back(k);
        }
        buffer.resize(n);
        for (std::size_t f = 0; f < nf; ++f) step[f] = Xt[f * n + k];
        cblas_dgemv(CblasColMajor, CblasNoTrans, static_cast<int>(n), static_cast<int>(nf), 1.0,
                    Xt, static_cast<int>(n), step.data(), 1, 0.0, buffer.data(), 1);
        rows[k] = std::move(buffer);
        return rows[k].data();
    };
    // g += ci * K(i, .) + cj * K(j, .), in O(n).
    auto add_rows = [&](std::size_t i, double ci, std::size_t j, double cj) {
        const double* ri = row(i);
        const double* rj = row(j);  // the budget keeps the just-used row i
        for (std::size_t l = 0; l < n; ++l) g[l] += ci * ri[l] + cj * rj[l];
    };
    // Exact recomputation of g from the alphas, so that the O(n) updates
    // cannot accumulate rounding drift from one sweep to the next.
    std::vector<double> coef(n);
    auto refresh = [&]() {
        for (std::size_t t = 0; t < n; ++t) coef[t] = a[t] * y[t];
        if (tabled) {
            std::fill(g, g + n, 0.0);
            for (std::size_t t = 0; t < n; ++t)
                if (coef[t] != 0.0) {
                    const double c = coef[t];
                    const double* rt = K + t * n;
                    for (std::size_t l = 0; l < n; ++l) g[l] += c * rt[l];
                }
        } else {
            cblas_dgemv(CblasColMajor, CblasTrans, static_cast<int>(n), static_cast<int>(nf), 1.0,
                        Xt, static_cast<int>(n), coef.data(), 1, 0.0, step.data(), 1);
            cblas_dgemv(CblasColMajor, CblasNoTrans, static_cast<int>(n), static_cast<int>(nf),
                        1.0, Xt, static_cast<int>(n), step.data(), 1, 0.0, g, 1);
        }
    };

    const long limit = std::max<long>(max_passes, 100);
    long passes = 0;
    // The shrinking scan deactivates samples from their margins; repeating it
    // with unchanged margins and mask changes nothing, so it runs only when
    // an alpha, the bias or the mask has changed since the last scan.
    bool margins_dirty = true;

    // Cycle detection (Brent): the alphas, bias, error cache, mask and idle
    // count at the end of a sweep determine every later sweep (the decision
    // sums are recomputed exactly from the alphas), so once that state
    // repeats the sweeps would repeat for ever. The anchor is a copy of the
    // state taken after 1, 2, 4, 8, ... sweeps.
    struct SweepState {
        std::vector<double> alphas, errors, mask;
        double bias = 0.0;
        long passes = 0;
    };
    SweepState anchor, previous;
    auto save = [&](SweepState& st) {
        st.alphas.assign(a, a + n);
        st.errors.assign(ec, ec + n);
        st.mask.assign(act, act + n);
        st.bias = bias;
        st.passes = passes;
    };
    auto same_as = [&](const SweepState& st) {
        return st.bias == bias && st.passes == passes && std::equal(a, a + n, st.alphas.begin()) &&
               std::equal(ec, ec + n, st.errors.begin()) && std::equal(act, act + n, st.mask.begin());
    };
    save(anchor);
    long since_anchor = 0, window = 1;

    while (true) {
        ++n_sweeps_;
        save(previous);
        long changed = 0;
        bool visited = false;
        bool alphas_moved = false;

        for (std::size_t k = 0; k < n; ++k) {
            if (act[k] == 0.0) continue;
            visited = true;
            const double Ek = bias + g[k] - y[k];
            const double r = y[k] * Ek;
            if ((r < -tol && a[k] < C) || (r > tol && a[k] > 0.0)) {
                // Second index: the active sample with the largest cached
                // error difference; lowest index on ties, zero never counts.
                std::size_t j = n;
                double best = 0.0;
                for (std::size_t l = 0; l < n; ++l) {
                    if (l == k || act[l] == 0.0) continue;
                    const double diff = std::fabs(Ek - ec[l]);
                    if (diff > best) {
                        best = diff;
                        j = l;
                    }
                }
                if (j == n) j = (k + 1) % n;
                const double Ej = bias + g[j] - y[j];

                const double ak = a[k], aj = a[j];
                double L, H;
                if (y[k] != y[j]) {
                    L = std::max(0.0, aj - ak);
                    H = std::min(C, C + aj - ak);
                } else {
                    L = std::max(0.0, ak + aj - C);
                    H = std::min(C, ak + aj);
                }
                if (std::fabs(L - H) < kMinStep) continue;
                const double Kkj = kern(k, j), Kkk = kdiag(k), Kjj = kdiag(j);
                const double eta = 2.0 * Kkj - Kkk - Kjj;
                // Written as "not negative" so that a NaN eta is skipped too.
                if (!(eta < 0.0)) continue;

                double aj_new = aj + y[j] * (Ej - Ek) / eta;
                if (aj_new < L) aj_new = L;
                if (aj_new > H) aj_new = H;
                a[j] = aj_new;
                if (std::fabs(aj_new - aj) < kMinStep) {
                    // The small move is kept, without its partner's change.
                    if (aj_new != aj) {
                        add_rows(j, (aj_new - aj) * y[j], j, 0.0);
                        alphas_moved = true;
                        margins_dirty = true;
                    }
                    continue;
                }
                const double ak_new = ak + y[k] * y[j] * (aj - aj_new);
                a[k] = ak_new;

                const double b1 = bias - Ek + y[k] * (ak - ak_new) * Kkk + y[j] * (aj - aj_new) * Kkj;
                const double b2 = bias - Ej + y[k] * (ak - ak_new) * Kkj + y[j] * (aj - aj_new) * Kjj;
                if (ak_new > 0.0 && ak_new < C) bias = b1;
                else if (aj_new > 0.0 && aj_new < C) bias = b2;
                else bias = (b1 + b2) / 2.0;

                add_rows(k, (ak_new - ak) * y[k], j, (aj_new - aj) * y[j]);
                ec[k] = bias + g[k] - y[k];
                ec[j] = bias + g[j] - y[j];
                ++changed;
                alphas_moved = true;
                margins_dirty = true;
            }

            // Shrinking step.
            if (margins_dirty) {
                for (std::size_t l = 0; l < n; ++l) {
                    if (act[l] == 0.0) continue;
                    const double margin = y[l] * (bias + g[l]);
                    if (margin >= 1.0 - tol || margin <= tol - 1.0) act[l] = 0.0;
                }
                margins_dirty = false;
            }
            if (changed == 0) {
                ++passes;
                if (passes % 10 == 0) {
                    std::fill(act, act + n, 1.0);
                    margins_dirty = true;
                }
            } else {
                passes = 0;
            }
        }

        if (alphas_moved) refresh();
        if (passes >= limit) {
            stop_reason_ = "converged";
            break;
        }
        // A sweep that visits nothing changes nothing, and neither will any
        // later one: the model is final.
        if (!visited) {
            stop_reason_ = "no active samples";
            break;
        }
        if (same_as(previous)) {
            stop_reason_ = "stalled";
            break;
        }
        ++since_anchor;
        if (same_as(anchor)) {
            stop_reason_ = "cycling";
            break;
        }
        if (since_anchor == window) {
            save(anchor);
            window *= 2;
            since_anchor = 0;
        }
        if (n_sweeps_ >= kMaxSweeps) {
            stop_reason_ = "sweep limit";
            break;
        }
    }
}

void SVMClassification::finish_fit() {
    const std::size_t n = n_train;
    const std::size_t nf = n_features;
    const double* y = y_train.data();
    std::vector<double> coef(n);
    for (std::size_t t = 0; t < n; ++t) coef[t] = alphas[t] * y[t];

    std::vector<double> scores;
    if (kind_ == KernelKind::Linear || approx_kernel) {
        weights.assign(nf, 0.0);
        cblas_dgemv(CblasColMajor, CblasTrans, static_cast<int>(n), static_cast<int>(nf), 1.0,
                    X_train.data(), static_cast<int>(n), coef.data(), 1, 0.0, weights.data(), 1);
        scores = linear_predict(X_train.data(), n, nf, weights, bias);
    } else {
        // The decision sums are exact for the final alphas.
        scores.resize(n);
        for (std::size_t i = 0; i < n; ++i) scores[i] = bias + decision_sums_[i];
    }
    if (!approx_kernel && kind_ != KernelKind::Linear) {
        // Support vectors for kernel-sum prediction.
        std::vector<std::size_t> idx;
        for (std::size_t t = 0; t < n; ++t)
            if (coef[t] != 0.0) idx.push_back(t);
        n_sv_ = idx.size();
        sv_X_.assign(n_sv_ * nf, 0.0);
        sv_coef_.resize(n_sv_);
        sv_norms_.resize(n_sv_);
        for (std::size_t s = 0; s < n_sv_; ++s) {
            const std::size_t t = idx[s];
            sv_coef_[s] = coef[t];
            sv_norms_[s] = squared_norms[t];
            for (std::size_t f = 0; f < nf; ++f) sv_X_[f * n_sv_ + s] = X_train[f * n + t];
        }
    }
    decision_sums_.clear();
    decision_sums_.shrink_to_fit();

    std::vector<double> targets(n);
    for (std::size_t i = 0; i < n; ++i) targets[i] = y[i] > 0.0 ? 1.0 : 0.0;
    calibrator.fit(scores, targets, n, 1);
    calibrated = true;
}

// ------------------------------------------------------------- prediction

void SVMClassification::check_query(const char* operation, const std::vector<double>& X,
                                    unsigned long n, unsigned long m) const {
    const std::string op(operation);
    if (!fitted_) throw std::invalid_argument(op + ": the model is not fitted; call fit first");
    if (m != raw_features_)
        throw std::invalid_argument(op + ": X has " + std::to_string(m) +
                                    " features, but the model was fitted on " +
                                    std::to_string(raw_features_));
    if (X.size() != n * m) throw std::invalid_argument(op + ": X size does not match n * m");
    check_int32_sizes(n, std::max<unsigned long>(m, n_random_features), 0);
    if (!all_finite(X.data(), X.size()))
        throw std::invalid_argument(op + ": X contains NaN or infinity");
}

std::vector<double> SVMClassification::kernel_scores(const double* Xq, std::size_t n) const {
    std::vector<double> scores(n, bias);
    if (n == 0 || n_sv_ == 0) return scores;
    const std::size_t nf = n_features;
    const std::size_t nsv = n_sv_;
    // Queries in blocks: G = S Q_b^T (n_sv x B) by one matrix product, then a
    // parallel pass turns each column into kernel values and sums them.
    const std::size_t B = std::max<std::size_t>(1, std::min<std::size_t>(n, (std::size_t(1) << 22) / nsv));
    std::vector<double> G(nsv * B);
    std::vector<double> qnorm(B);
    const bool rbf = kind_ == KernelKind::Rbf;
    for (std::size_t i0 = 0; i0 < n; i0 += B) {
        const std::size_t b = std::min(B, n - i0);
        cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, static_cast<int>(nsv),
                    static_cast<int>(b), static_cast<int>(nf), 1.0, sv_X_.data(),
                    static_cast<int>(nsv), Xq + i0, static_cast<int>(n), 0.0, G.data(),
                    static_cast<int>(nsv));
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, b),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t q = r.begin(); q != r.end(); ++q) {
                                  double* col = G.data() + q * nsv;
                                  double s = 0.0;
                                  if (rbf) {
                                      double qn = 0.0;
                                      for (std::size_t f = 0; f < nf; ++f) {
                                          const double v = Xq[f * n + i0 + q];
                                          qn += v * v;
                                      }
                                      // -gamma times the squared distance (never
                                      // below 0), then the exponentials in place.
                                      for (std::size_t t = 0; t < nsv; ++t)
                                          col[t] = -gamma * std::max(0.0, qn + sv_norms_[t] - 2.0 * col[t]);
                                      exp_in_place(col, nsv);
                                      for (std::size_t t = 0; t < nsv; ++t) s += sv_coef_[t] * col[t];
                                  } else {
                                      for (std::size_t t = 0; t < nsv; ++t)
                                          s += sv_coef_[t] * int_pow(col[t] + coef0, degree);
                                  }
                                  scores[i0 + q] += s;
                              }
                          });
    }
    return scores;
}

std::vector<double> SVMClassification::scores_unchecked(const std::vector<double>& X,
                                                        unsigned long n,
                                                        unsigned long m) const {
    if (n == 0) return {};
    if (approx_kernel) {
        std::vector<double> Z;
        RandomFeatureMap::map(X.data(), n, m, rff_weights, rff_offsets, n_random_features, Z);
        return linear_predict(Z.data(), n, n_random_features, weights, bias);
    }
    if (kind_ == KernelKind::Linear) return linear_predict(X.data(), n, m, weights, bias);
    return kernel_scores(X.data(), n);
}

std::vector<double> SVMClassification::predict_score(const std::vector<double>& X,
                                                     unsigned long n, unsigned long m) {
    check_query("predict_score", X, n, m);
    return scores_unchecked(X, n, m);
}

std::vector<double> SVMClassification::predict(const std::vector<double>& X, unsigned long n,
                                               unsigned long m) {
    check_query("predict", X, n, m);
    std::vector<double> labels = scores_unchecked(X, n, m);
    for (double& v : labels) v = v < 0.0 ? -1.0 : 1.0;
    return labels;
}

std::vector<double> SVMClassification::predict_proba(const std::vector<double>& X,
                                                     unsigned long n, unsigned long m) {
    check_query("predict_proba", X, n, m);
    const std::vector<double> scores = scores_unchecked(X, n, m);
    std::vector<double> q(n);
    if (calibrated && n > 0) {
        // The calibrator reports all n class-0 probabilities, then all n
        // class-1 probabilities.
        const std::vector<double> p = calibrator.predict_proba(scores, n, 1);
        for (std::size_t i = 0; i < n; ++i) q[i] = p[n + i];
    } else {
        for (std::size_t i = 0; i < n; ++i) q[i] = 1.0 / (std::exp(-scores[i]) + 1.0);
    }
    std::vector<double> out(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = 1.0 - q[i];
        out[2 * i + 1] = q[i];
    }
    return out;
}

}  // namespace quorbin
