#pragma once
// The sweep form of sequential minimal optimisation used by
// SVMClassification (after Platt 1998, in its simplified sweep-by-sweep
// variant): sweeps visit the active samples in order, pair each violator
// with the active sample of largest cached error difference, update the bias
// from the pair, and deactivate samples whose margin is settled. The loop
// ends when the idle count reaches its limit ("converged"), when no sample
// is active ("no active samples"), when a sweep changes nothing
// ("stalled"), when the sweep states repeat ("cycling") or after max_sweeps
// sweeps ("sweep limit").
#include <cstddef>
#include <string>
#include <vector>

#include "svm/kernel_cache.hpp"

namespace quorbin {

// Kernel access of the sweeps over n training samples.
class SweepKernel {
public:
    virtual ~SweepKernel() = default;
    virtual double entry(std::size_t i, std::size_t j) = 0;
    virtual double diag(std::size_t i) = 0;
    // Row K(x_k, .); the row returned by the previous call stays valid.
    virtual const double* row(std::size_t k) = 0;
    // g[l] = sum_t coef[t] K(x_t, x_l), computed afresh.
    virtual void decision_sums(const double* coef, double* g) = 0;
};

struct SweepState {
    std::vector<double> alphas;
    double bias = 0.0;
    std::vector<double> error_cache;
    std::vector<double> active;
    // g[l] = sum_i alphas[i] y[i] K(i, l), exact for the final alphas.
    std::vector<double> decision_sums;
    long sweeps = 0;
    std::string stop_reason;
};

// Runs the sweeps from zero alphas.
void run_sweeps(SweepKernel& kernel, const double* y, std::size_t n, double C, double tol,
                long max_passes, long max_sweeps, SweepState& state);

}  // namespace quorbin
