/*
 * Minimises a function by Newton steps whose linear systems are solved only roughly. Each outer
 * iteration passes the negative gradient to the conjugate-gradient solve, checks that the result
 * points downhill, and lets the line search choose how far to go. The value and gradient from the
 * last trial carry over to the next iteration, so the objective is not evaluated again between
 * iterations. The settings are only read, and the state of a run lives in local variables.
 */
#include "optim/newton.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <limits>

#include "core/blas.hpp"
#include "core/interrupt.hpp"
#include "core/matrix_utils.hpp"
#include "optim/line_search.hpp"
#include "optim/vector_ops.hpp"

namespace quorbin {
namespace optim {

using detail::evaluate;

NewtonSolver::NewtonSolver(const NewtonSettings& settings_) : settings(settings_) {}

std::vector<double> NewtonSolver::conjugateGradient(const std::vector<double>& x,
                                                    const std::vector<double>& b, int n,
                                                    const HessianVectorProduct& hv,
                                                    double t) const {
    const std::size_t nz = static_cast<std::size_t>(std::max(n, 0));
    // The BLAS calls below read n values through raw pointers, so a shorter b would be read past
    // its end.
    if (b.size() != nz) throw std::invalid_argument("conjugateGradient: b must hold n values");
    std::vector<double> p(nz, 0.0);
    // With p starting at zero the residual b - H p is b itself, which saves a Hessian product.
    std::vector<double> r = b;
    std::vector<double> d = r;
    double rs = cblas_ddot(n, r.data(), 1, r.data(), 1);
    // A zero p makes d.g zero in minimize, which then takes the steepest-descent direction.
    if (settings.cg_max_iter < 1) return p;

    for (int it = 0; it < settings.cg_max_iter; ++it) {
        std::vector<double> Hd(nz, 0.0);
        hv(x, d, Hd);
        if (Hd.size() != nz) throw std::runtime_error("Hessian-vector product has the wrong size");
        // Exact minimiser of the quadratic model along d. The curvature d.Hd is not tested for
        // sign here; minimize judges the finished direction instead.
        const double a = rs / cblas_ddot(n, d.data(), 1, Hd.data(), 1);
        cblas_daxpy(n, a, d.data(), 1, p.data(), 1);
        // Updating the residual with the Hd already computed keeps the cost at one Hessian product
        // per iteration.
        cblas_daxpy(n, -a, Hd.data(), 1, r.data(), 1);
        if (cblas_dnrm2(n, r.data(), 1) < t) break;
        const double rs_new = cblas_ddot(n, r.data(), 1, r.data(), 1);
        if (rs_new < t * t) break;
        // This ratio makes the next direction conjugate to the previous one with respect to H,
        // given a symmetric H and exact arithmetic.
        const double beta = rs_new / rs;
        // d = r + beta * d
        cblas_dscal(n, beta, d.data(), 1);
        cblas_daxpy(n, 1.0, r.data(), 1, d.data(), 1);
        rs = rs_new;
    }
    return p;
}

double NewtonSolver::lineSearch(const std::vector<double>& x, const std::vector<double>& g,
                                const std::vector<double>& d, const ValueAndGradient& fg,
                                double& f_new, double f, std::vector<double>& g_new) const {
    const int n = blas_int(x.size());
    ArmijoSettings ls;
    ls.alpha_init = settings.ls_alpha_init;
    ls.rho = settings.ls_rho;
    ls.c = settings.ls_c;
    // No floor on the step: only the trial count ends a search.
    ls.min_step = -std::numeric_limits<double>::infinity();
    ls.max_trials = kMaxLineSearchTrials;
    // g is the gradient at the start of the line, so a rounding-level step must shrink the 1-norm
    // below the one at x.
    if (settings.accept_rounding) ls.gradient_l1 = detail::l1_norm(g);
    const ArmijoResult r =
        armijo_backtrack(x, d, f, cblas_ddot(n, g.data(), 1, d.data(), 1), fg, ls, f_new, g_new);
    if (!r.accepted && !settings.quiet) {
        std::cerr << "Warning: Line search did not converge after " << kMaxLineSearchTrials
                  << " iterations." << std::endl;
    }
    return r.alpha;
}

double NewtonSolver::minimize(std::vector<double>& x, const ValueAndGradient& fg,
                              const HessianVectorProduct& hv, int* iterations,
                              MinimizeReport* report) const {
    if (!fg || !hv) throw std::bad_function_call();
    const int n = blas_int(x.size());
    const std::size_t nz = x.size();
    const auto norm = [&](const std::vector<double>& v) {
        return settings.max_norm ? detail::max_abs(v) : cblas_dnrm2(n, v.data(), 1);
    };

    std::vector<double> g(nz, 0.0);
    double f = evaluate(fg, x, g);
    double gnorm = norm(g);
    std::vector<double> g_new(nz, 0.0);

    // A NaN tolerance would end the run before its first step and report the
    // starting point as the result; it is taken as 0 (run to maxIter).
    const double tol = std::isnan(settings.tol) ? 0.0 : settings.tol;
    int k = 0;
    // A NaN gradient norm fails this comparison and ends the run; the report then says not
    // converged, because NaN <= tol is false too.
    for (; gnorm > tol && k < settings.maxIter; ++k) {
        // Polled before x is touched, so an interrupt leaves the last completed iterate in x.
        poll_interrupt();
        // The right-hand side -g is also the steepest-descent direction, kept for the fallback
        // below.
        std::vector<double> b = g;
        cblas_dscal(n, -1.0, b.data(), 1);
        // The inner solve is loose far from the minimum and tightens as the gradient shrinks. With
        // the default settings a norm of 2 gives 0.2, while 1e-6 would give 1e-7 and is raised to
        // 1e-6.
        const double cgt = std::max(settings.eta * gnorm, settings.cg_tol);
        std::vector<double> d = conjugateGradient(x, b, n, hv, cgt);
        // Fall back to steepest descent unless d is a descent direction. A
        // direction spoilt by zero curvature in the inner solve (infinite or
        // NaN entries, so d.g is not finite) falls back too.
        const double dg = cblas_ddot(n, d.data(), 1, g.data(), 1);
        // The negated comparison catches NaN as well as zero and uphill slopes; the finiteness
        // test adds minus infinity.
        if (!(dg < 0.0) || !std::isfinite(dg)) d = std::move(b);

        double f_new = f;
        const double alpha = lineSearch(x, g, d, fg, f_new, f, g_new);
        cblas_daxpy(n, alpha, d.data(), 1, x.data(), 1);
        f = f_new;
        g = g_new;
        gnorm = norm(g);
        if (settings.observer) settings.observer(k + 1, f, gnorm);
    }
    if (iterations) *iterations = k;
    if (report) *report = {k, gnorm <= tol};
    return f;
}

}  // namespace optim
}  // namespace quorbin
