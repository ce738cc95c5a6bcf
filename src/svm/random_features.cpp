#include "svm/random_features.hpp"

#include <cmath>

#include "core/blas.hpp"
#include "core/parallel.hpp"

namespace quorbin {

// The draws are evaluated exactly as written (no fused multiply-add, no
// reassociation, no reciprocal in place of a division) so that the stream
// is bit-for-bit the same whatever the build's fast-math settings.
#pragma GCC push_options
#pragma GCC optimize("no-associative-math", "no-reciprocal-math", "fp-contract=off")

double MersenneDraws::uniform() {
    const double a = static_cast<double>(static_cast<std::uint32_t>(engine_()));
    const double b = static_cast<double>(static_cast<std::uint32_t>(engine_()));
    double u = (a + b * 4294967296.0) / 18446744073709551616.0;
    if (!(u < 1.0)) u = std::nextafter(1.0, 0.0);
    return u;
}

double MersenneDraws::normal() {
    if (has_saved_) {
        has_saved_ = false;
        return saved_;
    }
    double x, y, s;
    do {
        x = 2.0 * uniform() - 1.0;
        y = 2.0 * uniform() - 1.0;
        s = x * x + y * y;
    } while (s > 1.0 || s == 0.0);
    const double mult = std::sqrt(-2.0 * std::log(s) / s);
    saved_ = x * mult;
    has_saved_ = true;
    return y * mult;
}

#pragma GCC pop_options

void RandomFeatureMap::draw(double gamma, std::size_t m, std::size_t D,
                            std::vector<double>& weights, std::vector<double>& offsets) {
    MersenneDraws rng(kSeed);
    const double scale = std::sqrt(2.0 * gamma);
    weights.resize(D * m);
    for (double& w : weights) w = scale * rng.normal();
    const double two_pi = 2.0 * M_PI;
    offsets.resize(D);
    for (double& o : offsets) o = two_pi * rng.uniform();
}

void RandomFeatureMap::map(const double* X, std::size_t n, std::size_t m,
                           const std::vector<double>& weights, const std::vector<double>& offsets,
                           std::size_t D, std::vector<double>& Z) {
    Z.assign(n * D, 0.0);
    if (n == 0 || D == 0) return;
    // Phases P = X W^T: X is n x m with leading dimension n; the frequencies,
    // stored row d at d*m, are the column-major m x D matrix W^T.
    if (m > 0) {
        cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(n),
                    static_cast<int>(D), static_cast<int>(m), 1.0, X, static_cast<int>(n),
                    weights.data(), static_cast<int>(m), 0.0, Z.data(), static_cast<int>(n));
    }
    const double amplitude = std::sqrt(2.0 / static_cast<double>(D));
    parallel_ranges(D, 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t d = first; d != last; ++d) {
            double* col = Z.data() + d * n;
            const double o = offsets[d];
            for (std::size_t i = 0; i < n; ++i) col[i] = amplitude * std::cos(col[i] + o);
        }
    });
}

}  // namespace quorbin
