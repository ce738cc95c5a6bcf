/*
 * Backtracks along a direction until the value drops enough, in two variants that shrink the step
 * by the same rule. The first builds each trial point and evaluates value and gradient there, and
 * can also accept a step by gradient size once values differ only by rounding. The second hands
 * the line to a line objective, which must be started before the first trial and is asked for a
 * gradient only at the end.
 */
#include "optim/line_search.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "optim/vector_ops.hpp"

namespace quorbin {
namespace optim {

namespace {

// See ArmijoSettings::gradient_l1.
bool within_rounding(double f, double f_new, const std::vector<double>& g_new,
                     const ArmijoSettings& settings) {
    // Negated so that a NaN reference norm switches the test off, as the default of -1 does.
    if (!(settings.gradient_l1 >= 0.0)) return false;
    // The bound scales with |f|: about 4.4e-14 for f = 2, and exact equality for f = 0. A NaN
    // value fails here.
    if (!(std::fabs(f_new - f) <= 100.0 * std::numeric_limits<double>::epsilon() * std::fabs(f)))
        return false;
    double l1 = 0.0;
    for (const double v : g_new) l1 += std::fabs(v);
    return l1 < settings.gradient_l1;
}

}  // namespace

ArmijoResult armijo_backtrack(const std::vector<double>& x, const std::vector<double>& d, double f,
                              double slope, const ValueAndGradient& fg,
                              const ArmijoSettings& settings, double& f_new,
                              std::vector<double>& g_new) {
    const double decrease = settings.c * slope;
    ArmijoResult result;
    result.alpha = settings.alpha_init;
    std::vector<double> x_trial(x.size());
    for (;;) {
        // A fresh trial from x each time, not from the previous trial.
        point_on_line(x, result.alpha, d, x_trial);
        f_new = detail::evaluate(fg, x_trial, g_new);
        ++result.trials;
        if (f_new <= f + decrease * result.alpha || within_rounding(f, f_new, g_new, settings)) {
            result.accepted = true;
            return result;
        }
        // The step shrinks before the limits are tested, so giving up returns a step that was not
        // evaluated. With alpha_init 1, rho 0.5 and two trials, f_new belongs to 0.5 and alpha is
        // 0.25.
        result.alpha *= settings.rho;
        if (result.alpha < settings.min_step || result.trials >= settings.max_trials) return result;
    }
}

ArmijoResult armijo_backtrack(const std::vector<double>& x, const std::vector<double>& d, double f,
                              double slope, LineObjective& line, const ArmijoSettings& settings,
                              double& f_new, std::vector<double>& g_new) {
    const double decrease = settings.c * slope;
    ArmijoResult result;
    result.alpha = settings.alpha_init;
    line.start_line(x, d);
    for (;;) {
        bool with_gradient = false;
        f_new = line.line_value(result.alpha, g_new, with_gradient);
        ++result.trials;
        bool done = false;
        if (f_new <= f + decrease * result.alpha) {
            result.accepted = true;
            done = true;
        } else {
            result.alpha *= settings.rho;
            done = result.alpha < settings.min_step || result.trials >= settings.max_trials;
        }
        // Rejected trials before the last one need no gradient, which is the saving over the plain
        // search.
        if (done) {
            // The gradient at the last trial point, as the plain search gives.
            if (!with_gradient) line.line_gradient(g_new);
            if (g_new.size() != x.size())
                throw std::runtime_error("objective gradient has " + std::to_string(g_new.size()) +
                                         " values for " + std::to_string(x.size()) + " parameters");
            return result;
        }
    }
}

}  // namespace optim
}  // namespace quorbin
