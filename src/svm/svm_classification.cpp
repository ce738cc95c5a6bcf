#include "svm/svm_classification.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <tbb/task_arena.h>

#include "core/blas.hpp"
#include "core/interrupt.hpp"
#include "core/matrix_utils.hpp"
#include "core/parallel.hpp"
#include "core/validation.hpp"
#include "linear/linear_predict.hpp"
#include "svm/dual_solver.hpp"
#include "svm/kernel_cache.hpp"
#include "svm/kernel_math.hpp"
#include "svm/kernel_source.hpp"
#include "svm/random_features.hpp"
#include "svm/sweep_smo.hpp"

namespace quorbin {

namespace {

using KernelTable = std::unique_ptr<double[]>;

// Kernel rows summed between two checks for an interrupt while the decision
// sums are recomputed.
constexpr std::size_t kSumsPollEvery = 256;

// The n x n kernel table of "rbf" or "poly", entry (i, j) at i*n + j,
// symmetric; for "rbf" the diagonal is exactly 1.
KernelTable build_kernel_table(const double* Xt, std::size_t n, std::size_t n_features,
                               KernelKind kind, double gamma, double coef0, std::int32_t degree) {
    // Every entry is written below, so the n*n buffer is left uninitialised.
    KernelTable table(new double[n * n]);
    double* K = table.get();
    // Lower triangle of the Gram matrix X X^T, entry (i, j), i >= j, at j*n + i.
    cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, static_cast<int>(n),
                static_cast<int>(n_features), 1.0, Xt, static_cast<int>(n), 0.0, K,
                static_cast<int>(n));
    // For "rbf" the diagonal of the Gram matrix serves as the squared norms,
    // so that K(i, i) is exactly 1.
    std::vector<double> diag(n);
    for (std::size_t i = 0; i < n; ++i) diag[i] = K[i * n + i];
    const bool rbf = kind == KernelKind::Rbf;
    const double g = gamma, c0 = coef0;
    const std::int32_t deg = degree;

    // One pass over the lower triangle in T x T tiles: each tile is turned
    // into kernel values and also written, transposed, to the upper triangle.
    // Task J owns tile column J of the lower triangle and tile row J of the
    // upper one, so the tasks write disjoint entries.
    constexpr std::size_t T = 64;
    const std::size_t tiles = (n + T - 1) / T;
    // The tile columns are taken a few per thread at a time, the calling
    // thread checking for an interrupt between chunks (a full table takes
    // seconds; the first columns, the longest, are a chunk's worst case).
    const std::size_t kTableChunk = std::max<std::size_t>(
        8, 2 * static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency())));
    bool finite = true;
    ThrottledPoll check_interrupt;
    for (std::size_t t0 = 0; t0 < tiles; t0 += kTableChunk) {
        if (t0 > 0) check_interrupt();
        const std::size_t t1 = std::min(tiles, t0 + kTableChunk);
        finite = parallel_sum(
            t1 - t0, 1, true,
            [&](std::size_t first, std::size_t last, bool ok) {
                double tile[T * T];
                for (std::size_t bj = t0 + first; bj != t0 + last; ++bj) {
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
                            for (std::size_t j = j0; j < to; ++j)
                                row[j] = tile[(j - j0) * T + (i - i0)];
                        }
                    }
                }
                return ok;
            },
            [](bool a, bool b) { return a && b; });
        if (!finite) break;
    }
    if (!finite)
        throw std::invalid_argument(
            "fit: the kernel produced non-finite values (reduce degree, coef0 or the feature "
            "scale)");
    return table;
}

// Sweep kernel access through a precomputed table.
class TableSweepKernel : public SweepKernel {
public:
    TableSweepKernel(const double* K, std::size_t n) : K_(K), n_(n) {}
    double entry(std::size_t i, std::size_t j) override { return K_[i * n_ + j]; }
    double diag(std::size_t i) override { return K_[i * n_ + i]; }
    const double* row(std::size_t k) override { return K_ + k * n_; }
    void decision_sums(const double* coef, double* g) override {
        std::fill(g, g + n_, 0.0);
        ThrottledPoll check_interrupt;
        for (std::size_t t = 0; t < n_; ++t) {
            if (t % kSumsPollEvery == kSumsPollEvery - 1) check_interrupt();
            if (coef[t] == 0.0) continue;
            const double c = coef[t];
            const double* rt = K_ + t * n_;
            for (std::size_t l = 0; l < n_; ++l) g[l] += c * rt[l];
        }
    }

private:
    const double* K_;
    std::size_t n_;
};

// "linear": dot products on demand, rows K(k, .) = X x_k by one
// matrix-vector product each, kept in the row cache.
class LinearSweepKernel : public SweepKernel {
public:
    LinearSweepKernel(const double* Xt, std::size_t n, std::size_t nf, const double* norms,
                      std::size_t cache_bytes)
        : Xt_(Xt),
          n_(n),
          nf_(nf),
          norms_(norms),
          step_(nf),
          cache_(n, cache_bytes, [this](std::size_t k, double* out) {
              for (std::size_t f = 0; f < nf_; ++f) step_[f] = Xt_[f * n_ + k];
              cblas_dgemv(CblasColMajor, CblasNoTrans, static_cast<int>(n_), static_cast<int>(nf_),
                          1.0, Xt_, static_cast<int>(n_), step_.data(), 1, 0.0, out, 1);
          }) {}
    double entry(std::size_t i, std::size_t j) override {
        return cblas_ddot(static_cast<int>(nf_), Xt_ + i, static_cast<int>(n_), Xt_ + j,
                          static_cast<int>(n_));
    }
    double diag(std::size_t i) override { return norms_[i]; }
    const double* row(std::size_t k) override { return cache_.row(k); }
    void decision_sums(const double* coef, double* g) override {
        cblas_dgemv(CblasColMajor, CblasTrans, static_cast<int>(n_), static_cast<int>(nf_), 1.0,
                    Xt_, static_cast<int>(n_), coef, 1, 0.0, step_.data(), 1);
        cblas_dgemv(CblasColMajor, CblasNoTrans, static_cast<int>(n_), static_cast<int>(nf_), 1.0,
                    Xt_, static_cast<int>(n_), step_.data(), 1, 0.0, g, 1);
    }

private:
    const double* Xt_;
    std::size_t n_, nf_;
    const double* norms_;
    std::vector<double> step_;
    KernelCache cache_;
};

// "rbf" and "poly" without a table: every kernel value comes from cached rows.
class CachedSweepKernel : public SweepKernel {
public:
    CachedSweepKernel(const KernelEvaluator& eval, KernelCache& cache)
        : eval_(eval), cache_(cache) {}
    double entry(std::size_t i, std::size_t j) override { return cache_.row(i)[j]; }
    double diag(std::size_t i) override { return eval_.diag(i); }
    const double* row(std::size_t k) override { return cache_.row(k); }
    void decision_sums(const double* coef, double* g) override {
        const std::size_t n = eval_.size();
        std::fill(g, g + n, 0.0);
        ThrottledPoll check_interrupt;
        for (std::size_t t = 0; t < n; ++t) {
            // Rows missing from the cache cost O(n m) each.
            if (t % kSumsPollEvery == kSumsPollEvery - 1) check_interrupt();
            if (coef[t] == 0.0) continue;
            const double c = coef[t];
            const double* rt = cache_.row(t);
            for (std::size_t l = 0; l < n; ++l) g[l] += c * rt[l];
        }
    }

private:
    const KernelEvaluator& eval_;
    KernelCache& cache_;
};

// Whether the sweeps may precompute an n x n table.
bool table_fits(std::size_t n) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(n, n, &bytes) ||
        __builtin_mul_overflow(bytes, sizeof(double), &bytes))
        return false;
    const std::size_t physical = physical_memory_bytes();
    const std::size_t limit = physical == 0
                                  ? SVMClassification::kTableBytes
                                  : std::min(SVMClassification::kTableBytes, physical / 4);
    return bytes <= limit;
}

}  // namespace

SVMClassification::SVMClassification(double C_arg, double tol_arg, int max_passes_arg,
                                     std::string kernel_arg, bool gamma_scale_arg, double gamma_arg,
                                     double coef0_arg, int degree_arg, bool approx_kernel_arg)
    : C(C_arg),
      tol(tol_arg),
      max_passes(max_passes_arg),
      kernel(std::move(kernel_arg)),
      gamma_scale(gamma_scale_arg),
      gamma(gamma_scale_arg ? 0.0 : gamma_arg),
      coef0(coef0_arg),
      degree(degree_arg),
      approx_kernel(approx_kernel_arg) {}

double SVMClassification::kernel_value(std::size_t i, std::size_t j) const {
    if (kernel != "linear" && kernel != "poly" && kernel != "rbf")
        throw std::invalid_argument("Unsupported kernel type");
    if (i >= n_train || j >= n_train || (kernel == "rbf" && squared_norms.size() != n_train))
        throw std::invalid_argument("kernel_value: sample index out of range");
    const double dot = n_features == 0 ? 0.0
                                       : cblas_ddot(static_cast<int>(n_features),
                                                    X_train.data() + i, static_cast<int>(n_train),
                                                    X_train.data() + j, static_cast<int>(n_train));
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
    if (X.size() != n * m)
        throw std::invalid_argument("compute_approx_features: X size does not match n * m");
    check_int32_sizes(n, std::max<unsigned long>(m, n_random_features), 0);
    RandomFeatureMap::map(X.data(), n, m, rff_weights, rff_offsets, n_random_features, Z);
}

KernelParams SVMClassification::kernel_params() const {
    KernelParams p;
    p.kind = kind_ == KernelKind::Linear ? quorbin::KernelKind::Linear
             : kind_ == KernelKind::Poly ? quorbin::KernelKind::Poly
                                         : quorbin::KernelKind::Rbf;
    // The polynomial kernel of this class has no scale: (<x, x'> + coef0)^degree.
    p.gamma = kind_ == KernelKind::Rbf ? gamma : 1.0;
    p.coef0 = coef0;
    p.degree = degree;
    return p;
}

// ---------------------------------------------------------------- fitting

void SVMClassification::fit(const std::vector<double>& X, const std::vector<double>& y,
                            unsigned long n, unsigned long m) {
    if (X.size() != n * m) throw std::invalid_argument("fit: X size does not match n * m");
    if (y.size() < n) throw std::invalid_argument("fit: y must hold one label per sample");
    fit_view(MatrixView(X.data(), n, m), y.data());
}

void SVMClassification::fit_view(MatrixView Xv, const double* y) {
    const std::size_t n = Xv.n, m = Xv.m;
    // Input checks come first and leave the object untouched.
    if (n == 0) throw std::invalid_argument("fit: X has no samples");
    if (m == 0) throw std::invalid_argument("fit: X has no features");
    check_int32_sizes(n, std::max<unsigned long>(m, n_random_features), 0);
    if (!all_finite(Xv.data, Xv.size()))
        throw std::invalid_argument("fit: X contains NaN or infinity");
    for (std::size_t i = 0; i < n; ++i)
        if (y[i] != 1.0 && y[i] != -1.0)
            throw std::invalid_argument("fit: labels must be -1 or +1");
    const bool uses_gamma = approx_kernel || kernel == "rbf";
    if (uses_gamma && !gamma_scale && !(std::isfinite(gamma) && gamma >= 0.0))
        throw std::invalid_argument("fit: gamma must be finite and >= 0");

    // Everything below is computed into locals; the model is replaced only
    // when the fit has succeeded, so a failing refit keeps the previous one.
    initialized = true;
    const double* X = Xv.data;
    double gamma_fit = gamma;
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
        gamma_fit = 1.0 / (static_cast<double>(m) * var);
    }

    std::vector<double> Xt(X, X + n * m);
    std::size_t nf = m;
    std::vector<double> rff_w, rff_o;
    if (approx_kernel) {
        RandomFeatureMap::draw(gamma_fit, m, n_random_features, rff_w, rff_o);
        std::vector<double> Z;
        RandomFeatureMap::map(X, n, m, rff_w, rff_o, n_random_features, Z);
        Xt = std::move(Z);
        nf = n_random_features;
    }

    // The kernels of this class are "linear", "poly" and "rbf".
    quorbin::KernelKind kind;
    KernelKind own_kind;
    if (kernel == "linear") {
        kind = quorbin::KernelKind::Linear;
        own_kind = KernelKind::Linear;
    } else if (kernel == "poly") {
        kind = quorbin::KernelKind::Poly;
        own_kind = KernelKind::Poly;
    } else if (kernel == "rbf") {
        kind = quorbin::KernelKind::Rbf;
        own_kind = KernelKind::Rbf;
    } else {
        throw std::invalid_argument("Unsupported kernel type");
    }
    KernelParams params;
    params.kind = kind;
    params.gamma = kind == quorbin::KernelKind::Rbf ? gamma_fit : 1.0;
    params.coef0 = coef0;
    params.degree = degree;

    // Squared norms: the diagonal of the linear kernel, and the norms the
    // Gaussian kernel is formed from.
    std::vector<double> norms(n, 0.0);
    for (std::size_t f = 0; f < nf; ++f) {
        const double* col = Xt.data() + f * n;
        for (std::size_t i = 0; i < n; ++i) norms[i] += col[i] * col[i];
    }
    if (!all_finite(norms.data(), n))
        throw std::invalid_argument("fit: feature values too large (squared norms overflow)");

    // Kernel access: "linear" evaluates dot products on demand; "rbf" and
    // "poly" precompute the table when it fits the memory bound, and
    // otherwise compute rows through the cache.
    const MatrixView train(Xt.data(), n, nf);
    KernelTable table;
    std::unique_ptr<KernelEvaluator> evaluator;
    std::unique_ptr<KernelCache> cache;
    std::unique_ptr<SweepKernel> sweep_kernel;
    if (kind == quorbin::KernelKind::Linear) {
        sweep_kernel.reset(new LinearSweepKernel(Xt.data(), n, nf, norms.data(), kRowCacheBytes));
    } else if (table_fits(n)) {
        table = build_kernel_table(Xt.data(), n, nf, kind, gamma_fit, coef0, degree);
        sweep_kernel.reset(new TableSweepKernel(table.get(), n));
    } else {
        evaluator.reset(new KernelEvaluator(train, params));
        const KernelEvaluator* ev = evaluator.get();
        cache.reset(new KernelCache(n, kRowCacheBytes,
                                    [ev](std::size_t i, double* out) { ev->row(i, out); }));
        sweep_kernel.reset(new CachedSweepKernel(*evaluator, *cache));
    }

    SweepState state;
    run_sweeps(*sweep_kernel, y, n, C, tol, max_passes, kMaxSweeps, state);

    if (state.stop_reason != "converged" && C > 0.0 && std::isfinite(C)) {
        // The sweeps gave up. If the alphas are not optimal within tol, the
        // dual solver continues from them.
        const std::vector<double> upper(n, C);
        std::vector<double> G(n);
        for (std::size_t l = 0; l < n; ++l) G[l] = y[l] * state.decision_sums[l] - 1.0;
        if (max_violation(state.alphas.data(), G.data(), y, upper.data(), n) > tol) {
            // A kept single-variable step of the sweeps can leave y^T alpha
            // off zero; the solver needs a feasible start.
            std::vector<double> start = state.alphas;
            restore_balance(start.data(), y, upper.data(), n);
            std::unique_ptr<KernelSource> source;
            if (table)
                source.reset(new PermutedTable(table.get(), n));
            else
                source.reset(new PermutedKernel(train, params));
            DualSettings settings;
            settings.tol = tol;
            settings.cache_bytes = kRowCacheBytes;
            const DualResult res = solve_dual(*source, y, upper.data(), n, settings, start.data());
            state.alphas = res.alpha;
            state.bias = -res.rho;
            for (std::size_t l = 0; l < n; ++l)
                state.decision_sums[l] = y[l] * (res.gradient[l] + 1.0);
            state.stop_reason = res.converged ? kSolverReason : "dual solver iteration limit";
        }
    }
    sweep_kernel.reset();
    cache.reset();
    table.reset();

    // Weights ("linear" or the mapped features), support vectors for
    // kernel-sum prediction, and the training decision values.
    std::vector<double> coef(n);
    for (std::size_t t = 0; t < n; ++t) coef[t] = state.alphas[t] * y[t];
    std::vector<double> w, scores, svX, svc, svn;
    std::size_t nsv = 0;
    if (kind == quorbin::KernelKind::Linear || approx_kernel) {
        w.assign(nf, 0.0);
        cblas_dgemv(CblasColMajor, CblasTrans, static_cast<int>(n), static_cast<int>(nf), 1.0,
                    Xt.data(), static_cast<int>(n), coef.data(), 1, 0.0, w.data(), 1);
        scores = linear_predict(Xt.data(), n, nf, w, state.bias);
    } else {
        // The decision sums are exact for the final alphas.
        scores.resize(n);
        for (std::size_t i = 0; i < n; ++i) scores[i] = state.bias + state.decision_sums[i];
    }
    if (!approx_kernel && kind != quorbin::KernelKind::Linear) {
        std::vector<std::size_t> idx;
        for (std::size_t t = 0; t < n; ++t)
            if (coef[t] != 0.0) idx.push_back(t);
        nsv = idx.size();
        svX.assign(nsv * nf, 0.0);
        svc.resize(nsv);
        svn.resize(nsv);
        for (std::size_t s = 0; s < nsv; ++s) {
            const std::size_t t = idx[s];
            svc[s] = coef[t];
            svn[s] = norms[t];
            for (std::size_t f = 0; f < nf; ++f) svX[f * nsv + s] = Xt[f * n + t];
        }
    }
    std::vector<double> targets(n);
    for (std::size_t i = 0; i < n; ++i) targets[i] = y[i] > 0.0 ? 1.0 : 0.0;
    LogisticRegression cal = calibrator;
    cal.fit(scores, targets, n, 1);

    // Commit.
    gamma = gamma_fit;
    n_train = n;
    n_features = nf;
    X_train = std::move(Xt);
    y_train.assign(y, y + n);
    rff_weights = std::move(rff_w);
    rff_offsets = std::move(rff_o);
    kind_ = own_kind;
    squared_norms = std::move(norms);
    alphas = std::move(state.alphas);
    bias = state.bias;
    error_cache = std::move(state.error_cache);
    active = std::move(state.active);
    weights = std::move(w);
    sv_X_ = std::move(svX);
    sv_coef_ = std::move(svc);
    sv_norms_ = std::move(svn);
    n_sv_ = nsv;
    decision_sums_.clear();
    n_sweeps_ = state.sweeps;
    stop_reason_ = std::move(state.stop_reason);
    calibrator = cal;
    calibrated = true;
    fitted_ = true;
    raw_features_ = m;
}

// ------------------------------------------------------------- prediction

void SVMClassification::check_query(const char* operation, MatrixView X) const {
    const std::string op(operation);
    if (!fitted_) throw std::invalid_argument(op + ": the model is not fitted; call fit first");
    if (X.m != raw_features_)
        throw std::invalid_argument(op + ": X has " + std::to_string(X.m) +
                                    " features, but the model was fitted on " +
                                    std::to_string(raw_features_));
    check_int32_sizes(X.n, std::max<unsigned long>(X.m, n_random_features), 0);
    if (!all_finite(X.data, X.size()))
        throw std::invalid_argument(op + ": X contains NaN or infinity");
}

std::vector<double> SVMClassification::scores_unchecked(MatrixView X) const {
    const std::size_t n = X.n;
    if (n == 0) return {};
    if (approx_kernel) {
        std::vector<double> Z;
        RandomFeatureMap::map(X.data, n, X.m, rff_weights, rff_offsets, n_random_features, Z);
        return linear_predict(Z.data(), n, n_random_features, weights, bias);
    }
    if (kind_ == KernelKind::Linear) return linear_predict(X.data, n, X.m, weights, bias);
    std::vector<double> scores(n);
    kernel_decision(kernel_params(), X, MatrixView(sv_X_.data(), n_sv_, n_features),
                    sv_coef_.data(), 1, &bias, scores.data());
    return scores;
}

std::vector<double> SVMClassification::predict_score_view(MatrixView X) {
    check_query("predict_score", X);
    return scores_unchecked(X);
}

std::vector<double> SVMClassification::predict_view(MatrixView X) {
    check_query("predict", X);
    std::vector<double> labels = scores_unchecked(X);
    for (double& v : labels) v = v < 0.0 ? -1.0 : 1.0;
    return labels;
}

std::vector<double> SVMClassification::predict_proba_view(MatrixView X) {
    check_query("predict_proba", X);
    const std::size_t n = X.n;
    const std::vector<double> scores = scores_unchecked(X);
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

namespace {
inline MatrixView checked_view(const char* operation, const std::vector<double>& X, unsigned long n,
                               unsigned long m) {
    if (X.size() != n * m)
        throw std::invalid_argument(std::string(operation) + ": X size does not match n * m");
    return MatrixView(X.data(), n, m);
}
}  // namespace

std::vector<double> SVMClassification::predict_score(const std::vector<double>& X, unsigned long n,
                                                     unsigned long m) {
    return predict_score_view(checked_view("predict_score", X, n, m));
}

std::vector<double> SVMClassification::predict(const std::vector<double>& X, unsigned long n,
                                               unsigned long m) {
    return predict_view(checked_view("predict", X, n, m));
}

std::vector<double> SVMClassification::predict_proba(const std::vector<double>& X, unsigned long n,
                                                     unsigned long m) {
    return predict_proba_view(checked_view("predict_proba", X, n, m));
}

}  // namespace quorbin
