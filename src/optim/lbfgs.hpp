#pragma once
// Limited-memory BFGS with a backtracking (Armijo) line search, for smooth
// unconstrained minimisation of a function of one parameter vector: the
// two-loop recursion of Nocedal, "Updating quasi-Newton matrices with
// limited storage", Math. Comp. 35 (1980), with the initial scaling of Liu
// and Nocedal (1989).
#include <deque>
#include <functional>
#include <vector>

#include "optim/line_search.hpp"
#include "optim/objective.hpp"

namespace quorbin {
namespace optim {

struct LbfgsSettings {
    int maxIter = 100;           // maximum number of outer iterations
    double tol = 1e-6;           // stop once the gradient's 2-norm is not above tol (NaN: 0)
    int history_size = 10;       // correction pairs kept (0: none, so steepest descent;
                                 // negative: no bound)
    double ls_alpha_init = 1.0;  // first trial step of every line search
    double ls_rho = 0.5;         // factor applied to a rejected step
    double ls_c = 1e-4;          // sufficient-decrease constant
    // Stopping rules beyond the defaults above (which leave them off):
    bool max_norm = false;  // measure the gradient by its largest |g_i| instead of its 2-norm
    double ftol = 0.0;      // also stop once an iteration lowers f by no more than
                            // ftol * max(|f_k|, |f_k+1|, 1)
    // Keep a correction pair only when y.s > curvature_eps * y.y, a test
    // that scales with the objective, instead of y.s > kMinCurvature.
    double curvature_eps = 0.0;
    // Line searches also accept a step that leaves f unchanged up to
    // rounding but shrinks the gradient (ArmijoSettings::gradient_l1).
    bool accept_rounding = false;
    // Called after every iteration with its number (from 1), the objective
    // value and the gradient norm reached; none by default.
    IterationObserver observer;
};

// How a run ended.
struct MinimizeReport {
    int iterations = 0;
    bool converged = false;  // a stopping rule held (not maxIter)
};

class LbfgsSolver {
public:
    // Steps below this are not tried: the line search gives up instead.
    static constexpr double kMinStep = 1e-10;
    // Curvature pairs with y.s at or below this are not stored.
    static constexpr double kMinCurvature = 1e-10;
    // Upper bound on the trials of one line search. It is only reached when
    // the step cannot shrink to kMinStep in fewer trials: a shrink factor at
    // or above 1 (or NaN) allows kMaxTrialsNoShrink trials, any other setting
    // kMaxTrials (a factor of 0.9 reaches the floor after 219 trials).
    static constexpr int kMaxTrials = 1000;
    static constexpr int kMaxTrialsNoShrink = 50;

    explicit LbfgsSolver(const LbfgsSettings& settings);

    // Minimises from x (overwritten with the final point); returns the value
    // there. Throws std::bad_function_call when fg is empty. Every run ends:
    // at most maxIter iterations, each with one bounded line search; a
    // pending interrupt (poll_interrupt) ends it between iterations with
    // quorbin::Interrupted, x then holding the last completed iterate.
    // iterations, when given, receives the number of iterations run. With
    // a line objective, the line searches evaluate their trials through it
    // (fg then gives the first point's value and gradient only).
    double minimize(std::vector<double>& x, const ValueAndGradient& fg, int* iterations = nullptr,
                    LineObjective* line = nullptr, MinimizeReport* report = nullptr);

    // Backtracking from ls_alpha_init along d until the Armijo condition
    // f(x + alpha d) <= f + ls_c * alpha * g.d holds. f_new and g_new receive
    // the value and gradient at the last trial point. When the search gives
    // up, the returned step is the last trial times ls_rho.
    double lineSearch(const std::vector<double>& x, const std::vector<double>& g,
                      const std::vector<double>& d, const ValueAndGradient& fg, double& f_new,
                      double f, std::vector<double>& g_new) const;
    // The same search with the trials evaluated by a line objective.
    double lineSearch(const std::vector<double>& x, const std::vector<double>& g,
                      const std::vector<double>& d, LineObjective& line, double& f_new, double f,
                      std::vector<double>& g_new) const;

    // Number of stored correction pairs (after or during a run).
    std::size_t history_length() const { return s_history.size(); }

private:
    ArmijoSettings line_settings() const;

    LbfgsSettings settings;
    std::deque<std::vector<double>> s_history;  // x_{k+1} - x_k, oldest first
    std::deque<std::vector<double>> y_history;  // g_{k+1} - g_k
    std::deque<double> rho_history;             // 1 / (y_k . s_k)
};

}  // namespace optim
}  // namespace quorbin
