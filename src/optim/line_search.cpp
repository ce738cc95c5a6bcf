#include "optim/line_search.hpp"

#include "optim/vector_ops.hpp"

namespace quorbin {
namespace optim {

ArmijoResult armijo_backtrack(const std::vector<double>& x, const std::vector<double>& d, double f,
                              double slope, const ValueAndGradient& fg,
                              const ArmijoSettings& settings, double& f_new,
                              std::vector<double>& g_new) {
    const std::size_t n = x.size();
    const double decrease = settings.c * slope;
    ArmijoResult result;
    result.alpha = settings.alpha_init;
    std::vector<double> x_trial(n);
    for (;;) {
        // A fresh trial from x each time, not from the previous trial.
        for (std::size_t i = 0; i < n; ++i) x_trial[i] = x[i] + result.alpha * d[i];
        f_new = detail::evaluate(fg, x_trial, g_new);
        ++result.trials;
        if (f_new <= f + decrease * result.alpha) {
            result.accepted = true;
            return result;
        }
        result.alpha *= settings.rho;
        if (result.alpha < settings.min_step || result.trials >= settings.max_trials) return result;
    }
}

}  // namespace optim
}  // namespace quorbin
