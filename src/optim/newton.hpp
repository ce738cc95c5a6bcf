#pragma once
// Truncated Newton minimiser (Newton-CG; Dembo and Steihaug, "Truncated-
// Newton algorithms for large-scale unconstrained optimization", Math.
// Programming 26 (1983); Nocedal and Wright, Algorithm 7.1): each outer
// iteration solves the Newton system approximately by conjugate gradients
// (Hestenes and Stiefel 1952) on Hessian-vector products, with the forcing
// tolerance eta * ||g||, falls back to steepest descent when that is not a
// descent direction, and picks the step by a backtracking (Armijo) line
// search. A pending interrupt (poll_interrupt) ends a run between outer
// iterations with quorbin::Interrupted.
#include <vector>

#include "optim/lbfgs.hpp"
#include "optim/objective.hpp"

namespace quorbin {
namespace optim {

struct NewtonSettings {
    int maxIter = 100;     // maximum number of outer (Newton) iterations
    double tol = 1e-6;     // stop once the gradient's 2-norm is not above tol (NaN: 0)
    int cg_max_iter = 50;  // conjugate-gradient iterations per outer iteration
    double cg_tol = 1e-6;  // lower bound of the conjugate-gradient tolerance
    double eta = 0.1;      // forcing factor: CG tolerance = eta * ||g||
    double ls_alpha_init = 1.0;
    double ls_rho = 0.5;
    double ls_c = 1e-4;
    bool max_norm = false;  // measure the gradient by its largest |g_i| instead of its 2-norm
    bool quiet = false;     // no warning line when a line search gives up
    // Line searches also accept a step that leaves f unchanged up to
    // rounding but shrinks the gradient (ArmijoSettings::gradient_l1).
    bool accept_rounding = false;
    // Called after every outer iteration with its number (from 1), the
    // objective value and the gradient norm reached; none by default.
    IterationObserver observer;
};

class NewtonSolver {
public:
    // A line search gives up after this many rejected trials, with a warning
    // line on standard error.
    static constexpr int kMaxLineSearchTrials = 50;

    explicit NewtonSolver(const NewtonSettings& settings);

    // Minimises from x (overwritten with the final point); returns the value
    // there. Throws std::bad_function_call when a callable is empty.
    // iterations, when given, receives the number of outer iterations run.
    double minimize(std::vector<double>& x, const ValueAndGradient& fg,
                    const HessianVectorProduct& hv, int* iterations = nullptr,
                    MinimizeReport* report = nullptr) const;

    // Approximate solution p of H(x) p = b by at most cg_max_iter plain
    // conjugate-gradient iterations, stopping once the residual is below t.
    std::vector<double> conjugateGradient(const std::vector<double>& x,
                                          const std::vector<double>& b, int n,
                                          const HessianVectorProduct& hv, double t) const;

    // Backtracking from ls_alpha_init along d until the Armijo condition
    // holds, at most kMaxLineSearchTrials trials; f_new and g_new receive the
    // value and gradient at the last trial point. When the search gives up
    // it writes the warning line and returns the last trial times ls_rho.
    double lineSearch(const std::vector<double>& x, const std::vector<double>& g,
                      const std::vector<double>& d, const ValueAndGradient& fg, double& f_new,
                      double f, std::vector<double>& g_new) const;

private:
    NewtonSettings settings;
};

}  // namespace optim
}  // namespace quorbin
