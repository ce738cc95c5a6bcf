#pragma once
// Random Fourier features for the Gaussian kernel exp(-gamma |x - x'|^2):
// z_d(x) = sqrt(2 / D) cos(w_d . x + o_d) with frequencies w_d drawn from
// N(0, 2 gamma I) and phases o_d uniform in [0, 2 pi), so z(x) . z(x')
// approximates the kernel (A. Rahimi and B. Recht, "Random features for
// large-scale kernel machines", NIPS 2007).
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace quorbin {

// Reproducible draws from a 32-bit Mersenne Twister, written out in full so
// that the stream does not depend on the standard library's distributions:
//  - uniform(): (a + b * 2^32) / 2^64 from two consecutive engine outputs a, b,
//    with a quotient that rounds up to 1 replaced by the largest double below 1;
//  - normal(): the polar method, producing values in pairs (y * mult first,
//    then the saved x * mult).
class MersenneDraws {
public:
    explicit MersenneDraws(std::uint32_t seed) : engine_(seed) {}
    double uniform();
    double normal();

private:
    std::mt19937 engine_;
    bool has_saved_ = false;
    double saved_ = 0.0;
};

struct RandomFeatureMap {
    static constexpr std::uint32_t kSeed = 42;

    // Draws D x m frequencies (row d holds the m frequencies of feature d, at
    // d*m + f) scaled by sqrt(2 gamma), then D phases, from one engine seeded
    // with kSeed.
    static void draw(double gamma, std::size_t m, std::size_t D, std::vector<double>& weights,
                     std::vector<double>& offsets);

    // Z (n x D, feature-major: feature d of sample i at d*n + i) from the
    // feature-major n x m matrix X. Sizes must fit the 32-bit BLAS range.
    static void map(const double* X, std::size_t n, std::size_t m,
                    const std::vector<double>& weights, const std::vector<double>& offsets,
                    std::size_t D, std::vector<double>& Z);
};

}  // namespace quorbin
