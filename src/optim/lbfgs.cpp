/*
 * Minimises a function of a vector with limited-memory BFGS. Each round turns the gradient into a
 * direction using stored pairs of steps and gradient changes, finds a step length by Armijo
 * backtracking, which also yields the value and gradient at the new point, and stores a new pair
 * if its curvature is large enough. The pairs are members that are cleared at the start of a run,
 * so one solver object must not run two minimisations at once. x is overwritten as the run
 * proceeds and ends at the last point reached.
 */
#include "optim/lbfgs.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "core/blas.hpp"
#include "core/interrupt.hpp"
#include "core/matrix_utils.hpp"
#include "optim/line_search.hpp"
#include "optim/vector_ops.hpp"

namespace quorbin {
namespace optim {

using detail::dot;
using detail::evaluate;

LbfgsSolver::LbfgsSolver(const LbfgsSettings& settings_) : settings(settings_) {}

ArmijoSettings LbfgsSolver::line_settings() const {
    ArmijoSettings ls;
    ls.alpha_init = settings.ls_alpha_init;
    ls.rho = settings.ls_rho;
    ls.c = settings.ls_c;
    ls.min_step = kMinStep;
    // "rho < 1" is false for NaN too: such a factor never reaches the floor.
    ls.max_trials = settings.ls_rho < 1.0 ? kMaxTrials : kMaxTrialsNoShrink;
    return ls;
}

double LbfgsSolver::lineSearch(const std::vector<double>& x, const std::vector<double>& g,
                               const std::vector<double>& d, const ValueAndGradient& fg,
                               double& f_new, double f, std::vector<double>& g_new) const {
    ArmijoSettings ls = line_settings();
    // Only this overload passes on the gradient's L1 norm for accept_rounding; the LineObjective
    // one uses the plain settings.
    if (settings.accept_rounding) ls.gradient_l1 = detail::l1_norm(g);
    return armijo_backtrack(x, d, f, dot(g, d), fg, ls, f_new, g_new).alpha;
}

double LbfgsSolver::lineSearch(const std::vector<double>& x, const std::vector<double>& g,
                               const std::vector<double>& d, LineObjective& line, double& f_new,
                               double f, std::vector<double>& g_new) const {
    return armijo_backtrack(x, d, f, dot(g, d), line, line_settings(), f_new, g_new).alpha;
}

double LbfgsSolver::minimize(std::vector<double>& x, const ValueAndGradient& fg, int* iterations,
                             LineObjective* line, MinimizeReport* report) {
    // Needed even when a LineObjective is given, because the value and gradient at the start come
    // from fg.
    if (!fg) throw std::bad_function_call();
    const int n = blas_int(x.size());
    const std::size_t nz = x.size();
    const auto norm = [&](const std::vector<double>& v) {
        return settings.max_norm ? detail::max_abs(v) : cblas_dnrm2(n, v.data(), 1);
    };

    std::vector<double> g(nz, 0.0);
    double f = evaluate(fg, x, g);
    double gnorm = norm(g);
    bool stalled = false;

    s_history.clear();
    y_history.clear();
    rho_history.clear();

    // A NaN tolerance would end the run before its first step and report the
    // starting point as the result; it is taken as 0 (run to maxIter).
    const double tol = std::isnan(settings.tol) ? 0.0 : settings.tol;
    int k = 0;
    // A NaN gradient norm fails the first test and ends the run; the report then says not
    // converged unless the run had stalled.
    for (; gnorm > tol && !stalled && k < settings.maxIter; ++k) {
        poll_interrupt();
        // Two-loop recursion (Nocedal 1980): d = -H_k g with the stored pairs.
        const std::size_t h = s_history.size();
        std::vector<double> r = g;
        std::vector<double> a(h);
        // Runs from the newest pair to the oldest; the second loop goes the other way and needs
        // the a[i] saved here. Without pairs both are skipped and d is -g.
        for (std::size_t i = h; i-- > 0;) {
            a[i] = rho_history[i] * dot(s_history[i], r);
            cblas_daxpy(n, -a[i], y_history[i].data(), 1, r.data(), 1);
        }
        double gamma = 1.0;
        if (h > 0) {
            const double yy = dot(y_history[h - 1], y_history[h - 1]);
            // Scales by the newest pair: s.y = 2 and y.y = 4 give 0.5.
            if (yy > 0.0) gamma = dot(s_history[h - 1], y_history[h - 1]) / yy;
        }
        cblas_dscal(n, gamma, r.data(), 1);
        for (std::size_t i = 0; i < h; ++i) {
            const double b = rho_history[i] * dot(y_history[i], r);
            cblas_daxpy(n, a[i] - b, s_history[i].data(), 1, r.data(), 1);
        }
        cblas_dscal(n, -1.0, r.data(), 1);
        const std::vector<double>& d = r;

        double f_new = f;
        std::vector<double> g_new(nz, 0.0);
        const double alpha = line ? lineSearch(x, g, d, *line, f_new, f, g_new)
                                  : lineSearch(x, g, d, fg, f_new, f, g_new);

        std::vector<double> x_new;
        point_on_line(x, alpha, d, x_new);
        std::vector<double> s(nz), yv(nz);
        for (std::size_t i = 0; i < nz; ++i) {
            s[i] = x_new[i] - x[i];
            yv[i] = g_new[i] - g[i];
        }
        const double sy = dot(yv, s);
        // A history size of 0 keeps no pairs (plain steepest descent); a
        // negative one never evicts.
        const bool curved = settings.curvature_eps > 0.0 ? sy > settings.curvature_eps * dot(yv, yv)
                                                         : sy > kMinCurvature;
        if (curved && settings.history_size != 0) {
            if (static_cast<long long>(s_history.size()) == settings.history_size) {
                s_history.pop_front();
                y_history.pop_front();
                rho_history.pop_front();
            }
            s_history.push_back(std::move(s));
            y_history.push_back(std::move(yv));
            rho_history.push_back(1.0 / sy);
        }

        x = std::move(x_new);
        g = std::move(g_new);
        // Must come before f is overwritten. With ftol 0.001, a drop from 200 to 199.9 is within
        // 0.2 and ends the run.
        stalled = settings.ftol > 0.0 &&
                  f - f_new <= settings.ftol * std::max({std::fabs(f), std::fabs(f_new), 1.0});
        f = f_new;
        gnorm = norm(g);
        if (settings.observer) settings.observer(k + 1, f, gnorm);
    }
    if (iterations) *iterations = k;
    // Stalling counts as converged; running out of iterations alone does not.
    if (report) *report = {k, gnorm <= tol || stalled};
    return f;
}

}  // namespace optim
}  // namespace quorbin
