#pragma once
// Linear support vector machine with the hinge loss, trained by dual
// coordinate descent (C.-J. Hsieh, K.-W. Chang, C.-J. Lin, S. S. Keerthi and
// S. Sundararajan, "A dual coordinate descent method for large-scale linear
// SVM", ICML 2008), with the shrinking of that paper. The intercept is the
// weight of an extra constant feature of value 1, so it is regularised with
// the other weights:
//     min_w  1/2 |w|^2 + C sum_i max(0, 1 - y_i (w . z_i + b)).
// Each update costs O(d) for d features, so a pass over n samples is O(n d)
// whatever the number of support vectors.
#include <cstddef>
#include <vector>

#include "core/matrix_view.hpp"

namespace quorbin {

struct LinearDualResult {
    std::vector<double> weights;  // d weights
    double intercept = 0.0;
    long passes = 0;         // passes over the (active) samples
    bool converged = false;  // the stopping rule held before max_passes passes
};

// Z: n x d, sample-major (sample i's features at i*d). y: n labels, each -1 or
// +1. Stops when the spread of the projected gradient over a pass, max - min,
// is at most tol over every sample, or after max_passes passes. Samples are
// visited in an order shuffled per pass by an engine seeded with `seed`, so
// the result is reproducible. Polls for an interrupt between passes and
// every so many updates (calling thread only).
LinearDualResult fit_linear_dual(const double* Z, const double* y, std::size_t n, std::size_t d,
                                 double C, double tol, long max_passes, unsigned seed = 0);

// The linear machine above on D random Fourier features of the Gaussian
// kernel exp(-gamma |x - x'|^2) (RandomFeatureMap, drawn from its fixed
// seed) of the feature-major X; y: X.n labels, each -1 or +1.
struct RandomFeatureMachine {
    std::vector<double> frequencies;  // D x m, row d at d*m
    std::vector<double> offsets;      // D phases
    LinearDualResult fit;             // D weights and the intercept
};
RandomFeatureMachine fit_random_feature_machine(MatrixView X, const double* y, double gamma,
                                                std::size_t D, double C, double tol,
                                                long max_passes);

}  // namespace quorbin
