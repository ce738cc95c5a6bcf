#include "svm/sweep_smo.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/interrupt.hpp"

namespace quorbin {

namespace {

// Smallest change of an alpha that counts as progress.
constexpr double kMinStep = 1e-5;
// Samples visited between two checks for an interrupt. Each visit of an
// active sample costs O(n) (the second-index search and the shrinking scan),
// so a sweep over many samples is checked often enough; the check itself
// is throttled in time.
constexpr std::size_t kPollEvery = 256;

}  // namespace

void run_sweeps(SweepKernel& kernel, const double* y, std::size_t n, double C, double tol,
                long max_passes, long max_sweeps, SweepState& state) {
    state.alphas.assign(n, 0.0);
    state.bias = 0.0;
    state.error_cache.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) state.error_cache[i] = -y[i];
    state.active.assign(n, 1.0);
    state.decision_sums.assign(n, 0.0);
    state.sweeps = 0;
    state.stop_reason.clear();
    double* a = state.alphas.data();
    double* g = state.decision_sums.data();
    double* ec = state.error_cache.data();
    double* act = state.active.data();
    double& bias = state.bias;

    // g += ci * K(i, .) + cj * K(j, .), in O(n).
    auto add_rows = [&](std::size_t i, double ci, std::size_t j, double cj) {
        const double* ri = kernel.row(i);
        const double* rj = kernel.row(j);  // row i stays valid
        for (std::size_t l = 0; l < n; ++l) g[l] += ci * ri[l] + cj * rj[l];
    };
    // Exact recomputation of g from the alphas, so that the O(n) updates
    // cannot accumulate rounding drift from one sweep to the next.
    std::vector<double> coef(n);
    auto refresh = [&]() {
        for (std::size_t t = 0; t < n; ++t) coef[t] = a[t] * y[t];
        kernel.decision_sums(coef.data(), g);
    };

    ThrottledPoll check_interrupt;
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
    struct Snapshot {
        std::vector<double> alphas, errors, mask;
        double bias = 0.0;
        long passes = 0;
    };
    Snapshot anchor, previous;
    auto save = [&](Snapshot& st) {
        st.alphas.assign(a, a + n);
        st.errors.assign(ec, ec + n);
        st.mask.assign(act, act + n);
        st.bias = bias;
        st.passes = passes;
    };
    auto same_as = [&](const Snapshot& st) {
        return st.bias == bias && st.passes == passes && std::equal(a, a + n, st.alphas.begin()) &&
               std::equal(ec, ec + n, st.errors.begin()) &&
               std::equal(act, act + n, st.mask.begin());
    };
    save(anchor);
    long since_anchor = 0, window = 1;

    while (true) {
        ++state.sweeps;
        save(previous);
        long changed = 0;
        bool visited = false;
        bool alphas_moved = false;

        for (std::size_t k = 0; k < n; ++k) {
            // Only a way out: the check changes nothing the sweeps compute.
            if (k % kPollEvery == kPollEvery - 1) check_interrupt();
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
                const double Kkj = kernel.entry(k, j), Kkk = kernel.diag(k), Kjj = kernel.diag(j);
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

                const double b1 =
                    bias - Ek + y[k] * (ak - ak_new) * Kkk + y[j] * (aj - aj_new) * Kkj;
                const double b2 =
                    bias - Ej + y[k] * (ak - ak_new) * Kkj + y[j] * (aj - aj_new) * Kjj;
                if (ak_new > 0.0 && ak_new < C)
                    bias = b1;
                else if (aj_new > 0.0 && aj_new < C)
                    bias = b2;
                else
                    bias = (b1 + b2) / 2.0;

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
            state.stop_reason = "converged";
            break;
        }
        // A sweep that visits nothing changes nothing, and neither will any
        // later one: the model is final.
        if (!visited) {
            state.stop_reason = "no active samples";
            break;
        }
        if (same_as(previous)) {
            state.stop_reason = "stalled";
            break;
        }
        ++since_anchor;
        if (same_as(anchor)) {
            state.stop_reason = "cycling";
            break;
        }
        if (since_anchor == window) {
            save(anchor);
            window *= 2;
            since_anchor = 0;
        }
        if (state.sweeps >= max_sweeps) {
            state.stop_reason = "sweep limit";
            break;
        }
    }
}

}  // namespace quorbin
