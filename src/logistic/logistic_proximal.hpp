#pragma once
// Proximal Newton for the logistic model with an L1 (or elastic-net) term:
// Lee, Sun and Saunders, "Proximal Newton-type methods for minimizing
// composite functions", SIAM J. Optim. 24 (2014), with the inner solve of
// Yuan, Ho and Lin, "An improved GLMNET for L1-regularized logistic
// regression", JMLR 13 (2012). Each iteration minimises the quadratic model
// of the smooth part plus the L1 term by cyclic coordinate descent over
// the Hessian held as a matrix, then steps along the result with a
// backtracking line search on the whole objective.
#include <vector>

#include "logistic/logistic_model.hpp"
#include "optim/lbfgs.hpp"

namespace quorbin {

// Minimises f + l1_weight ||W||_1 from theta (overwritten with the result)
// for at most settings.max_iter iterations, until the largest entry of the
// subgradient of least norm is at most settings.tol; returns the value
// there. Polls for interrupts between iterations.
double minimize_logistic_proximal(LogisticModelObjective& objective, std::vector<double>& theta,
                                  const LogisticFitSettings& settings,
                                  optim::MinimizeReport& report);

}  // namespace quorbin
