#pragma once
// Backtracking line search with the Armijo sufficient-decrease condition
// (Armijo 1966; Nocedal and Wright, Numerical Optimization, Algorithm 3.1),
// shared by the L-BFGS and Newton minimisers.
#include <vector>

#include "optim/objective.hpp"

namespace quorbin {
namespace optim {

struct ArmijoSettings {
    double alpha_init = 1.0;  // first trial step
    double rho = 0.5;         // factor applied to a rejected step
    double c = 1e-4;          // sufficient-decrease constant
    double min_step = 0.0;    // give up once the next step falls below this
    int max_trials = 50;      // give up after this many rejected trials
    // When >= 0 (plain searches only): a trial whose value differs from f
    // by no more than rounding (100 eps |f|) is also accepted when its
    // gradient's 1-norm is below this one, that of the start. Near a
    // minimum the values stop resolving a decrease before the gradient
    // stops shrinking.
    double gradient_l1 = -1.0;
};

struct ArmijoResult {
    double alpha = 0.0;     // accepted step, or the last rejected one times rho
    int trials = 0;         // evaluations of fg
    bool accepted = false;  // false when the search gave up
};

// Tries x + alpha d for alpha = alpha_init, alpha_init rho, ... until
// f(x + alpha d) <= f + c alpha slope (slope = g.d; equality accepted). f_new
// and g_new receive the value and gradient at the last trial point. A NaN
// value is never accepted.
ArmijoResult armijo_backtrack(const std::vector<double>& x, const std::vector<double>& d, double f,
                              double slope, const ValueAndGradient& fg,
                              const ArmijoSettings& settings, double& f_new,
                              std::vector<double>& g_new);

// The same search with the trials evaluated by a line objective: the same
// steps are tried and the same one accepted (up to rounding of the values),
// and g_new receives the gradient at the last trial point only.
ArmijoResult armijo_backtrack(const std::vector<double>& x, const std::vector<double>& d, double f,
                              double slope, LineObjective& line, const ArmijoSettings& settings,
                              double& f_new, std::vector<double>& g_new);

}  // namespace optim
}  // namespace quorbin
