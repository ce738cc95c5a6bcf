#include "svm/dual_solver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "core/interrupt.hpp"
#include "svm/kernel_cache.hpp"
#include "svm/smo_loops.hpp"

namespace quorbin {

namespace {

// kFixed: a variable whose bound C_i is not positive; it never moves.
enum Status : char { kLower = 0, kUpper = 1, kFree = 2, kFixed = 3 };

using smo::kInf;
// Curvature used in place of a non-positive one (a kernel that is not
// positive definite, or two identical samples): the step stays finite and
// the objective still decreases (Fan, Chen and Lin 2005, section 4).
constexpr double kTau = 1e-12;
// Rounds of iterations restarted from an exact gradient (see run()).
constexpr int kMaxRounds = 5;
// Kernel rows read between two (time-throttled) checks for an interrupt
// where the gradient is built or rebuilt row by row.
constexpr std::size_t kRowsPerPoll = 16;

class Solver {
public:
    Solver(KernelSource& src, const double* y, const double* upper, std::size_t n,
           const DualSettings& settings)
        : src_(src),
          cache_(src, settings.cache_bytes),
          n_(n),
          s_(settings),
          y_(y, y + n),
          C_(upper, upper + n) {}

    DualResult run(const double* alpha0);

private:
    Status status(std::size_t k) const {
        if (!(C_[k] > 0.0)) return kFixed;
        return a_[k] <= 0.0 ? kLower : (a_[k] >= C_[k] ? kUpper : kFree);
    }
    bool in_up(std::size_t k) const {
        return st_[k] != kFixed && (y_[k] > 0 ? st_[k] != kUpper : st_[k] != kLower);
    }
    bool in_low(std::size_t k) const {
        return st_[k] != kFixed && (y_[k] > 0 ? st_[k] != kLower : st_[k] != kUpper);
    }
    // Status of position k and the index-set offsets that follow from it.
    void set_status(std::size_t k) {
        st_[k] = status(k);
        up_off_[k] = in_up(k) ? 0.0 : -kInf;
        low_off_[k] = in_low(k) ? 0.0 : -kInf;
    }
    bool select(std::size_t& i, std::size_t& j);
    void update(std::size_t i, std::size_t j);
    void shrink();
    bool be_shrunk(std::size_t t, double Gmax1, double Gmax2) const;
    void reconstruct_gradient();
    void swap_index(std::size_t p, std::size_t q);
    void add_to_gbar(std::size_t t, double sign);
    void exact_gradient();

    KernelSource& src_;
    PositionRowCache cache_;
    std::size_t n_;
    DualSettings s_;

    // Everything below is in working order: position p holds sample perm_[p].
    std::vector<double> y_, C_, a_, G_, Gbar_, QD_, up_off_, low_off_;
    std::vector<char> st_;
    std::vector<std::size_t> perm_;
    std::size_t active_ = 0;
    bool unshrunk_ = false;
    // The first index of the next pair and its -y G, when the last update
    // found it while refreshing the gradient (it is recomputed otherwise).
    bool have_up_ = false;
    std::size_t up_arg_ = 0;
    double up_max_ = -kInf;
    // Row of the last selected i (active_ entries), valid until the next
    // row request but one.
    const float* Ki_ = nullptr;
    std::vector<std::pair<std::size_t, std::size_t>> swaps_;
};

void Solver::swap_index(std::size_t p, std::size_t q) {
    if (p == q) return;
    src_.swap(p, q);
    std::swap(y_[p], y_[q]);
    std::swap(C_[p], C_[q]);
    std::swap(a_[p], a_[q]);
    std::swap(G_[p], G_[q]);
    std::swap(Gbar_[p], Gbar_[q]);
    std::swap(QD_[p], QD_[q]);
    std::swap(up_off_[p], up_off_[q]);
    std::swap(low_off_[p], low_off_[q]);
    std::swap(st_[p], st_[q]);
    std::swap(perm_[p], perm_[q]);
}

bool Solver::select(std::size_t& i, std::size_t& j) {
    const std::size_t as = active_;
    if (!have_up_) up_max_ = smo::max_up(G_.data(), y_.data(), up_off_.data(), as, up_arg_);
    have_up_ = false;
    i = up_arg_;
    const double Gmax = up_max_;
    if (i >= as) return false;
    const float* Ki = cache_.row(i, as);
    Ki_ = Ki;
    double Gmax2 = -kInf;
    j = smo::select_low(G_.data(), y_.data(), low_off_.data(), QD_.data(), Ki, QD_[i], Gmax, kTau,
                        as, Gmax2);
    return j < as && Gmax + Gmax2 >= s_.tol;
}

void Solver::add_to_gbar(std::size_t t, double sign) {
    const float* Kt = cache_.row(t, n_);
    const double c = sign * C_[t] * y_[t];
    double* Gbar = Gbar_.data();
    const double* y = y_.data();
    for (std::size_t k = 0; k < n_; ++k) Gbar[k] += c * y[k] * static_cast<double>(Kt[k]);
}

void Solver::update(std::size_t i, std::size_t j) {
    const std::size_t as = active_;
    const float* Ki = Ki_;
    const float* Kj = cache_.row(j, as);  // Ki stays valid: it was the previous row
    double quad = QD_[i] + QD_[j] - 2.0 * static_cast<double>(Ki[j]);
    if (!(quad > 0.0)) quad = kTau;
    // Move a_i by y_i t and a_j by -y_j t (y^T a is unchanged); the
    // unconstrained minimiser is t = b / quad, clipped to the box.
    const double b = -y_[i] * G_[i] + y_[j] * G_[j];
    const double lim_i = y_[i] > 0 ? C_[i] - a_[i] : a_[i];
    const double lim_j = y_[j] > 0 ? a_[j] : C_[j] - a_[j];
    const double step = std::min(b / quad, std::min(lim_i, lim_j));
    double ai = step >= lim_i ? (y_[i] > 0 ? C_[i] : 0.0) : a_[i] + y_[i] * step;
    double aj = step >= lim_j ? (y_[j] > 0 ? 0.0 : C_[j]) : a_[j] - y_[j] * step;
    ai = std::min(std::max(ai, 0.0), C_[i]);
    aj = std::min(std::max(aj, 0.0), C_[j]);
    const double ci = y_[i] * (ai - a_[i]);
    const double cj = y_[j] * (aj - a_[j]);
    a_[i] = ai;
    a_[j] = aj;
    const bool was_up_i = st_[i] == kUpper, was_up_j = st_[j] == kUpper;
    set_status(i);
    set_status(j);
    // The gradient over the active set, and with it the first index of the
    // next pair.
    up_max_ = smo::update_max_up(G_.data(), y_.data(), Ki, Kj, ci, cj, up_off_.data(), as, up_arg_);
    have_up_ = true;
    // G_bar holds the gradient part of the variables at their upper bound,
    // over all samples, so that shrunk gradients can be rebuilt cheaply.
    if (was_up_i != (st_[i] == kUpper)) add_to_gbar(i, was_up_i ? -1.0 : 1.0);
    if (was_up_j != (st_[j] == kUpper)) add_to_gbar(j, was_up_j ? -1.0 : 1.0);
}

void Solver::reconstruct_gradient() {
    const std::size_t as = active_;
    have_up_ = false;
    if (as == n_) return;
    ThrottledPoll check_interrupt;
    for (std::size_t k = as; k < n_; ++k) G_[k] = Gbar_[k] - 1.0;
    std::size_t nfree = 0;
    for (std::size_t t = 0; t < as; ++t)
        if (st_[t] == kFree) ++nfree;
    // Free variables are never shrunk, so they all lie in [0, as). Either
    // read the inactive rows over the active prefix or the free rows over
    // the inactive part, whichever touches fewer entries.
    if (nfree * n_ > 2 * as * (n_ - as)) {
        for (std::size_t k = as; k < n_; ++k) {
            if ((k - as) % kRowsPerPoll == kRowsPerPoll - 1) check_interrupt();
            const float* Kk = cache_.row(k, as);
            double sum = 0.0;
            for (std::size_t t = 0; t < as; ++t)
                if (st_[t] == kFree) sum += a_[t] * y_[t] * static_cast<double>(Kk[t]);
            G_[k] += y_[k] * sum;
        }
    } else {
        for (std::size_t t = 0; t < as; ++t) {
            if (t % kRowsPerPoll == kRowsPerPoll - 1) check_interrupt();
            if (st_[t] != kFree) continue;
            const float* Kt = cache_.row(t, n_);
            const double c = a_[t] * y_[t];
            for (std::size_t k = as; k < n_; ++k) G_[k] += c * y_[k] * static_cast<double>(Kt[k]);
        }
    }
}

void Solver::exact_gradient() {
    // G = Q a - e and G_bar = sum over the variables at their bound of
    // C_t Q_t, from kernel values in double precision, over every position.
    std::vector<double> coef(2 * n_), sums(2 * n_);
    for (std::size_t t = 0; t < n_; ++t) {
        coef[2 * t] = a_[t] * y_[t];
        coef[2 * t + 1] = st_[t] == kUpper ? C_[t] * y_[t] : 0.0;
    }
    src_.weighted_sums(coef.data(), 2, sums.data());
    for (std::size_t k = 0; k < n_; ++k) {
        G_[k] = y_[k] * sums[2 * k] - 1.0;
        Gbar_[k] = y_[k] * sums[2 * k + 1];
    }
    active_ = n_;
    have_up_ = false;
}

bool Solver::be_shrunk(std::size_t t, double Gmax1, double Gmax2) const {
    if (st_[t] == kFixed) return true;
    if (st_[t] == kUpper) return y_[t] > 0 ? -G_[t] > Gmax1 : -G_[t] > Gmax2;
    if (st_[t] == kLower) return y_[t] > 0 ? G_[t] > Gmax2 : G_[t] > Gmax1;
    return false;
}

void Solver::shrink() {
    double Gmax1 = -kInf, Gmax2 = -kInf;  // max over I_up of -yG, over I_low of yG
    for (std::size_t t = 0; t < active_; ++t) {
        const double yG = y_[t] * G_[t];
        if (in_up(t)) Gmax1 = std::max(Gmax1, -yG);
        if (in_low(t)) Gmax2 = std::max(Gmax2, yG);
    }
    if (!unshrunk_ && Gmax1 + Gmax2 <= 10.0 * s_.tol) {
        // Close to the end: rebuild the gradient once and shrink afresh
        // from the whole set, so that no variable stays out on stale
        // information.
        unshrunk_ = true;
        reconstruct_gradient();
        active_ = n_;
    }
    have_up_ = false;
    // Move the variables to shrink to the back, keeping the rest in front;
    // the cached rows follow all the moves at once.
    swaps_.clear();
    for (std::size_t t = 0; t < active_; ++t) {
        if (!be_shrunk(t, Gmax1, Gmax2)) continue;
        --active_;
        while (active_ > t) {
            if (!be_shrunk(active_, Gmax1, Gmax2)) {
                swap_index(t, active_);
                swaps_.emplace_back(t, active_);
                break;
            }
            --active_;
        }
    }
    if (!swaps_.empty()) cache_.swap_indices(swaps_);
}

DualResult Solver::run(const double* alpha0) {
    a_.assign(n_, 0.0);
    if (alpha0)
        for (std::size_t k = 0; k < n_; ++k)
            a_[k] = C_[k] > 0.0 ? std::min(std::max(alpha0[k], 0.0), C_[k]) : 0.0;
    G_.assign(n_, -1.0);
    Gbar_.assign(n_, 0.0);
    QD_.resize(n_);
    perm_.resize(n_);
    st_.resize(n_);
    up_off_.resize(n_);
    low_off_.resize(n_);
    for (std::size_t k = 0; k < n_; ++k) {
        QD_[k] = src_.diag(k);
        perm_[k] = k;
        set_status(k);
    }
    active_ = n_;
    ThrottledPoll check_interrupt;
    for (std::size_t t = 0; t < n_; ++t) {
        // Each row costs O(n m) to compute: check for an interrupt as the
        // rows are read.
        if (t % kRowsPerPoll == kRowsPerPoll - 1) check_interrupt();
        if (a_[t] == 0.0) continue;
        const float* Kt = cache_.row(t, n_);
        const double c = a_[t] * y_[t];
        for (std::size_t k = 0; k < n_; ++k) G_[k] += c * y_[k] * static_cast<double>(Kt[k]);
        if (st_[t] == kUpper) add_to_gbar(t, 1.0);
    }

    const long max_iter =
        s_.max_iter >= 0
            ? s_.max_iter
            : std::max<long>(10000000L, n_ > 21474836 ? 2147483647L : static_cast<long>(100 * n_));
    const std::size_t period = std::max<std::size_t>(1, std::min<std::size_t>(n_, 1000));
    long iter = 0;
    bool converged = false;
    // The iterations see kernel values rounded to float, so the gradient
    // they carry drifts from the true one by the rounding of every update.
    // When they stop, the gradient is recomputed in double precision and the
    // stopping rule checked on it; if rounding is all that made them stop,
    // they go on from the exact gradient (each round moves the multipliers
    // less, so the drift shrinks), a bounded number of times.
    // Iterations between two checks for an interrupt, apart from the
    // shrinking period: an iteration can cost O(n m) (a kernel row missing
    // from the cache), so a thousand of them can take minutes on large data.
    constexpr std::size_t kPollIterations = 16;
    std::size_t since_poll = 0;
    for (int round = 0;; ++round) {
        std::size_t counter = period + 1;
        converged = false;
        while (true) {
            if (--counter == 0) {
                counter = period;
                if (s_.shrinking) shrink();
                poll_interrupt();
                since_poll = 0;
            } else if (++since_poll == kPollIterations) {
                since_poll = 0;
                check_interrupt();
            }
            std::size_t i, j;
            if (!select(i, j)) {
                if (active_ == n_) {
                    converged = true;
                    break;
                }
                // Optimal on the active set: check again over every sample.
                reconstruct_gradient();
                active_ = n_;
                if (!select(i, j)) {
                    converged = true;
                    break;
                }
                counter = 1;
            }
            if (iter >= max_iter) break;
            ++iter;
            update(i, j);
        }
        exact_gradient();
        if (!converged) break;
        if (max_violation(a_.data(), G_.data(), y_.data(), C_.data(), n_) < s_.tol) break;
        if (round == kMaxRounds) {
            converged = false;
            break;
        }
        unshrunk_ = false;
    }

    DualResult r;
    r.iterations = iter;
    r.converged = converged;
    // rho: the mean of y_t G_t over the free variables (each equals rho at
    // the optimum); without free variables the middle of the interval the
    // bounded ones allow.
    double ub = kInf, lb = -kInf, sum = 0.0;
    std::size_t nfree = 0;
    double obj = 0.0;
    for (std::size_t t = 0; t < n_; ++t) {
        const double yG = y_[t] * G_[t];
        if (st_[t] == kUpper) {
            if (y_[t] < 0)
                ub = std::min(ub, yG);
            else
                lb = std::max(lb, yG);
        } else if (st_[t] == kLower) {
            if (y_[t] > 0)
                ub = std::min(ub, yG);
            else
                lb = std::max(lb, yG);
        } else if (st_[t] == kFree) {
            sum += yG;
            ++nfree;
        }
        obj += a_[t] * (G_[t] - 1.0);
    }
    if (nfree > 0)
        r.rho = sum / static_cast<double>(nfree);
    else if (std::isfinite(ub) && std::isfinite(lb))
        r.rho = (ub + lb) / 2.0;
    else
        r.rho = std::isfinite(ub) ? ub : (std::isfinite(lb) ? lb : 0.0);
    r.objective = obj / 2.0;
    r.violation = max_violation(a_.data(), G_.data(), y_.data(), C_.data(), n_);
    r.alpha.resize(n_);
    r.gradient.resize(n_);
    for (std::size_t p = 0; p < n_; ++p) {
        r.alpha[perm_[p]] = a_[p];
        r.gradient[perm_[p]] = G_[p];
    }
    return r;
}

}  // namespace

DualResult solve_dual(KernelSource& kernel, const double* y, const double* upper, std::size_t n,
                      const DualSettings& settings, const double* alpha0) {
    Solver solver(kernel, y, upper, n, settings);
    return solver.run(alpha0);
}

double max_violation(const double* alpha, const double* gradient, const double* y,
                     const double* upper, std::size_t n) {
    double up = -kInf, low = kInf;  // max over I_up, min over I_low of -y G
    for (std::size_t t = 0; t < n; ++t) {
        const double v = -y[t] * gradient[t];
        if (!(upper[t] > 0.0)) continue;
        const bool below = alpha[t]<upper[t], above = alpha[t]> 0.0;
        if (y[t] > 0 ? below : above) up = std::max(up, v);
        if (y[t] > 0 ? above : below) low = std::min(low, v);
    }
    if (up == -kInf || low == kInf) return 0.0;
    return std::max(0.0, up - low);
}

void restore_balance(double* alpha, const double* y, const double* upper, std::size_t n) {
    double r = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        alpha[t] = std::min(std::max(alpha[t], 0.0), upper[t]);
        r += y[t] * alpha[t];
    }
    // r > 0: lower multipliers of the +1 class; r < 0: of the -1 class.
    // Lowering them all to zero gives the opposite sign, so this ends.
    const double side = r > 0 ? 1.0 : -1.0;
    r = std::fabs(r);
    for (std::size_t t = 0; t < n && r > 0.0; ++t) {
        if (y[t] != side || alpha[t] <= 0.0) continue;
        const double d = std::min(alpha[t], r);
        alpha[t] -= d;
        r -= d;
    }
}

}  // namespace quorbin
