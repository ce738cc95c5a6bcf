#include "cluster/kmeans_plusplus.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"

namespace quorbin {

namespace {

// Samples per block of the distance passes; the partial potentials are kept
// per block and summed in block order.
constexpr std::size_t kRows = 256;

// Lowers D to the squared distances to sample s where they are smaller
// (first: sets D to them).
void lower_to_sample(MatrixView X, std::size_t s, bool first, double* D) {
    const std::size_t n = X.n, m = X.m;
    parallel_blocks(n, kRows, [&](std::size_t i0, std::size_t i1) {
        double d[kRows];
        const std::size_t count = i1 - i0;
        std::fill(d, d + count, 0.0);
        for (std::size_t f = 0; f < m; ++f) {
            const double* x = X.column(f) + i0;
            const double xs = X(s, f);
            for (std::size_t b = 0; b < count; ++b) {
                const double diff = x[b] - xs;
                d[b] += diff * diff;
            }
        }
        double* out = D + i0;
        if (first)
            std::copy(d, d + count, out);
        else
            for (std::size_t b = 0; b < count; ++b) out[b] = std::min(out[b], d[b]);
    });
}

// Potential sum_i w_i D_i over fixed blocks added in block order.
double potential(const double* D, const double* w, std::size_t n, std::vector<double>& partial) {
    const std::size_t blocks = (n + kRows - 1) / kRows;
    partial.resize(blocks);
    parallel_blocks(n, kRows, [&](std::size_t i0, std::size_t i1) {
        double s = 0.0;
        if (w)
            for (std::size_t i = i0; i != i1; ++i) s += w[i] * D[i];
        else
            for (std::size_t i = i0; i != i1; ++i) s += D[i];
        partial[i0 / kRows] = s;
    });
    double total = 0.0;
    for (double s : partial) total += s;
    return total;
}

// For every target (in increasing order) the first sample at which the
// running sum of w_i D_i reaches it; the last sample when none does.
void pick_samples(const double* D, const double* w, std::size_t n,
                  const std::vector<double>& targets, std::vector<std::size_t>& picked) {
    std::vector<std::size_t> order(targets.size());
    for (std::size_t l = 0; l < order.size(); ++l) order[l] = l;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return targets[a] < targets[b]; });
    picked.assign(targets.size(), n - 1);
    double running = 0.0;
    std::size_t next = 0;
    for (std::size_t i = 0; i < n && next < order.size(); ++i) {
        running += w ? w[i] * D[i] : D[i];
        while (next < order.size() && targets[order[next]] <= running) picked[order[next++]] = i;
    }
}

}  // namespace

std::size_t greedy_trials(std::size_t k) {
    return 2 + static_cast<std::size_t>(std::log(static_cast<double>(std::max<std::size_t>(k, 1))));
}

std::vector<double> greedy_kmeans_plusplus(MatrixView X, const double* w, std::size_t k,
                                           std::size_t first, const double* uniforms) {
    const std::size_t n = X.n, m = X.m;
    if (n == 0 || k == 0 || k > n)
        throw std::invalid_argument("k-means++: need 1 <= n_clusters <= n_samples");
    if (first >= n) throw std::invalid_argument("k-means++: the first sample is out of range");
    std::vector<double> C(k * m, 0.0);
    auto take = [&](std::size_t c, std::size_t index) {
        for (std::size_t f = 0; f < m; ++f) C[f * k + c] = X(index, f);
    };
    std::vector<std::size_t> picked;
    std::vector<double> partial;

    std::vector<double> D(n);
    take(0, first);
    if (k == 1) return C;
    lower_to_sample(X, first, true, D.data());
    double pot = potential(D.data(), w, n, partial);

    const std::size_t L = greedy_trials(k);
    const std::size_t blocks = (n + kRows - 1) / kRows;
    std::vector<double> targets(L), cand_partial(L * blocks), cand_pot(L), point(L * m);
    for (std::size_t c = 1; c < k; ++c) {
        poll_interrupt();
        for (std::size_t l = 0; l < L; ++l) targets[l] = uniforms[(c - 1) * L + l] * pot;
        pick_samples(D.data(), w, n, targets, picked);
        for (std::size_t l = 0; l < L; ++l)
            for (std::size_t f = 0; f < m; ++f) point[f * L + l] = X(picked[l], f);
        // Every candidate's potential in one pass over X: per block, the
        // squared distances of its samples to all L candidates, lowered to
        // D and weighted.
        parallel_blocks(n, kRows, [&](std::size_t i0, std::size_t i1) {
            const std::size_t count = i1 - i0;
            std::vector<double> d(L * kRows, 0.0);
            for (std::size_t f = 0; f < m; ++f) {
                const double* x = X.column(f) + i0;
                const double* p = point.data() + f * L;
                for (std::size_t l = 0; l < L; ++l) {
                    const double pl = p[l];
                    double* dl = d.data() + l * kRows;
                    for (std::size_t b = 0; b < count; ++b) {
                        const double diff = x[b] - pl;
                        dl[b] += diff * diff;
                    }
                }
            }
            const double* Dk = D.data() + i0;
            const double* wk = w ? w + i0 : nullptr;
            for (std::size_t l = 0; l < L; ++l) {
                const double* dl = d.data() + l * kRows;
                double s = 0.0;
                if (wk)
                    for (std::size_t b = 0; b < count; ++b) s += wk[b] * std::min(Dk[b], dl[b]);
                else
                    for (std::size_t b = 0; b < count; ++b) s += std::min(Dk[b], dl[b]);
                cand_partial[l * blocks + i0 / kRows] = s;
            }
        });
        std::size_t best = 0;
        for (std::size_t l = 0; l < L; ++l) {
            double s = 0.0;
            for (std::size_t b = 0; b < blocks; ++b) s += cand_partial[l * blocks + b];
            cand_pot[l] = s;
            // The first of equal potentials; a NaN potential never wins.
            if (l > 0 && cand_pot[l] < cand_pot[best]) best = l;
        }
        take(c, picked[best]);
        lower_to_sample(X, picked[best], false, D.data());
        pot = cand_pot[best];
    }
    return C;
}

}  // namespace quorbin
