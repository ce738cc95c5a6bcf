/*
 * Trains a hinge-loss linear classifier one dual variable at a time, keeping the weight vector in
 * step with the duals so that a gradient costs one dot product. Samples stuck at a bound are set
 * aside between passes, and convergence is accepted only after a pass that ends with the full set
 * still active. The second entry point maps the data through random cosine features, transposes
 * them to sample-major order and hands them to the same trainer.
 */
#include "svm/linear_dual.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>

#include "core/interrupt.hpp"
#include "svm/random_features.hpp"

namespace quorbin {

namespace {

// Updates between two checks for an interrupt inside a pass.
constexpr std::size_t kPollEvery = std::size_t(1) << 16;

}  // namespace

LinearDualResult fit_linear_dual(const double* Z, const double* y, std::size_t n, std::size_t d,
                                 double C, double tol, long max_passes, unsigned seed) {
    // The negated comparison also rejects NaN.
    if (!(C > 0.0) || !std::isfinite(C)) throw std::invalid_argument("C must be finite and > 0");
    if (!(tol > 0.0) || !std::isfinite(tol)) throw std::invalid_argument("tol must be > 0");
    if (max_passes < 1) throw std::invalid_argument("max_passes must be >= 1");
    LinearDualResult res;
    // w[0, d) the weights, w[d] the intercept (the constant feature's weight).
    std::vector<double> w(d + 1, 0.0), alpha(n, 0.0), QD(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double* z = Z + i * d;
        double s = 1.0;
        for (std::size_t f = 0; f < d; ++f) s += z[f] * z[f];
        // The sum starts at 1 for the constant feature, so the division by QD[i] below never meets
        // zero, even for an all-zero sample.
        QD[i] = s;
    }
    std::vector<std::size_t> index(n);
    for (std::size_t i = 0; i < n; ++i) index[i] = i;
    std::mt19937 engine(seed);

    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Infinite thresholds disable shrinking, so the first pass visits every sample.
    double pg_max_old = kInf, pg_min_old = -kInf;
    std::size_t active = n, since_poll = 0;
    long pass = 0;
    ThrottledPoll check_interrupt;
    while (pass < max_passes) {
        check_interrupt();
        ++pass;
        double pg_max = -kInf, pg_min = kInf;
        // Fisher-Yates shuffle of the active samples.
        for (std::size_t k = 0; k + 1 < active; ++k) {
            // Draws j from [k, active). The plain remainder avoids the library-dependent
            // algorithms of the standard distributions.
            const std::size_t j = k + static_cast<std::size_t>(engine() % (active - k));
            std::swap(index[k], index[j]);
        }
        for (std::size_t s = 0; s < active; ++s) {
            if (++since_poll == kPollEvery) {
                since_poll = 0;
                check_interrupt();
            }
            const std::size_t i = index[s];
            const double* z = Z + i * d;
            const double yi = y[i];
            double dot = w[d];
            for (std::size_t f = 0; f < d; ++f) dot += w[f] * z[f];
            // Derivative of the dual objective in alpha[i]; it relies on w being the sum of
            // alpha[i] * y[i] * z_i, intercept included.
            const double G = yi * dot - 1.0;
            double PG = 0.0;
            const double a = alpha[i];
            // Exact comparison works because the clipping below stores exactly 0.0 or C.
            if (a == 0.0) {
                if (G > pg_max_old) {
                    // Settled at zero: leave it out of the following passes.
                    --active;
                    std::swap(index[s], index[active]);
                    // The swap brought an unvisited sample into slot s, so s must be revisited. At
                    // s = 0 the unsigned wrap is undone by the loop's increment.
                    --s;
                    continue;
                }
                if (G < 0.0) PG = G;
            } else if (a == C) {
                if (G < pg_min_old) {
                    --active;
                    std::swap(index[s], index[active]);
                    --s;
                    continue;
                }
                if (G > 0.0) PG = G;
            } else {
                PG = G;
            }
            pg_max = std::max(pg_max, PG);
            pg_min = std::min(pg_min, PG);
            if (std::fabs(PG) > 1e-12) {
                // Newton step clipped to [0, C]: with a = 0, G = -1 and QD = 4 the step gives
                // 0.25, or 0.1 if C = 0.1.
                const double a_new = std::min(std::max(a - G / QD[i], 0.0), C);
                const double step = (a_new - a) * yi;
                alpha[i] = a_new;
                for (std::size_t f = 0; f < d; ++f) w[f] += step * z[f];
                w[d] += step;
            }
        }
        if (pg_max - pg_min <= tol) {
            if (active == n) {
                res.converged = true;
                break;
            }
            // Optimal on the active samples: check every sample again.
            active = n;
            pg_max_old = kInf;
            pg_min_old = -kInf;
            continue;
        }
        // A bound of zero or the wrong sign would shrink samples too eagerly, so it is replaced by
        // infinity.
        pg_max_old = pg_max > 0.0 ? pg_max : kInf;
        pg_min_old = pg_min < 0.0 ? pg_min : -kInf;
    }
    res.passes = pass;
    // Must be read before the resize drops it.
    res.intercept = w[d];
    w.resize(d);
    res.weights = std::move(w);
    return res;
}

RandomFeatureMachine fit_random_feature_machine(MatrixView X, const double* y, double gamma,
                                                std::size_t D, double C, double tol,
                                                long max_passes) {
    if (!(gamma >= 0.0) || !std::isfinite(gamma))
        throw std::invalid_argument("gamma must be finite and >= 0");
    // The trainer does not check labels itself.
    for (std::size_t i = 0; i < X.n; ++i)
        if (y[i] != 1.0 && y[i] != -1.0) throw std::invalid_argument("labels must be -1 or +1");
    RandomFeatureMachine out;
    RandomFeatureMap::draw(gamma, X.m, D, out.frequencies, out.offsets);
    std::vector<double> Z;
    RandomFeatureMap::map(X.data, X.n, X.m, out.frequencies, out.offsets, D, Z);
    // The updates read one sample's features at a time: sample-major copy.
    std::vector<double> rows(X.n * D);
    constexpr std::size_t kBlock = 64;
    // Blocks limit how many rows the strided writes touch at once; 150 samples split into 64, 64
    // and 22.
    for (std::size_t i0 = 0; i0 < X.n; i0 += kBlock) {
        const std::size_t i1 = std::min(X.n, i0 + kBlock);
        for (std::size_t f = 0; f < D; ++f) {
            const double* col = Z.data() + f * X.n;
            for (std::size_t i = i0; i < i1; ++i) rows[i * D + f] = col[i];
        }
    }
    // Swapping with an empty vector releases the n x D buffer before training.
    std::vector<double>().swap(Z);
    out.fit = fit_linear_dual(rows.data(), y, X.n, D, C, tol, max_passes);
    return out;
}

}  // namespace quorbin
