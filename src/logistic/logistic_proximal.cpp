#include "logistic/logistic_proximal.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "core/interrupt.hpp"

namespace quorbin {

namespace {

// The largest entry of the subgradient of least norm of f + lambda1 |.|_1
// at theta, f having gradient g there; intercepts are not penalised.
double violation(const LogisticModelObjective& objective, const std::vector<double>& theta,
                 const std::vector<double>& g, double lambda1) {
    double worst = 0.0;
    for (std::size_t i = 0; i < theta.size(); ++i) {
        double v;
        if (!objective.penalised(i) || lambda1 == 0.0)
            v = std::fabs(g[i]);
        else if (theta[i] > 0.0)
            v = std::fabs(g[i] + lambda1);
        else if (theta[i] < 0.0)
            v = std::fabs(g[i] - lambda1);
        else
            v = std::max(std::fabs(g[i]) - lambda1, 0.0);
        if (!(v <= worst)) worst = v;  // NaN wins
    }
    return worst;
}

double l1_norm(const LogisticModelObjective& objective, const std::vector<double>& theta) {
    double s = 0.0;
    for (std::size_t i = 0; i < theta.size(); ++i)
        if (objective.penalised(i)) s += std::fabs(theta[i]);
    return s;
}

// The Hessian as independent dense blocks on the diagonal: block b covers
// the parameters [start[b], start[b] + order[b]) and its matrix (column-
// major) starts at H + offset[b]. The quadratic model separates over them.
struct Blocks {
    std::vector<std::size_t> start, order, offset;
};

Blocks blocks_of(HessianForm form, std::size_t K, std::size_t p) {
    Blocks b;
    const std::size_t P = K * p;
    const auto add = [&](std::size_t s, std::size_t o, std::size_t off) {
        b.start.push_back(s);
        b.order.push_back(o);
        b.offset.push_back(off);
    };
    if (form == HessianForm::full || (form == HessianForm::per_output && K == 1))
        add(0, P, 0);
    else if (form == HessianForm::per_output)
        for (std::size_t k = 0; k < K; ++k) add(k * p, p, k * p * p);
    else
        for (std::size_t i = 0; i < P; ++i) add(i, 1, i);
    return b;
}

// Approximately minimises g.d + 1/2 d^T H d + lambda1 ||theta + d||_1 over
// d by cyclic coordinate descent, block by block, until the model's own
// subgradient of least norm is at most inner_tol or after max_sweeps
// sweeps. Returns u = theta + d. Every coordinate step lowers the model, so
// d is a descent direction of the objective unless it is 0.
std::vector<double> solve_model(const LogisticModelObjective& objective,
                                const std::vector<double>& theta, const std::vector<double>& g,
                                const std::vector<double>& H, const Blocks& blocks, double lambda1,
                                double damping, double inner_tol, int max_sweeps) {
    std::vector<double> u = theta, q = g;  // q = g + H d, the model's gradient
    for (std::size_t b = 0; b < blocks.start.size(); ++b) {
        const std::size_t s = blocks.start[b], L = blocks.order[b];
        const double* M = H.data() + blocks.offset[b];
        for (int sweep = 0; sweep < max_sweeps; ++sweep) {
            for (std::size_t j = 0; j < L; ++j) {
                const std::size_t i = s + j;
                const double a = M[j * L + j] + damping;
                double next = u[i] - q[i] / a;
                if (objective.penalised(i) && lambda1 > 0.0) {
                    const double cut = lambda1 / a;
                    next = next > cut ? next - cut : next < -cut ? next + cut : 0.0;
                }
                const double delta = next - u[i];
                if (delta == 0.0 || !std::isfinite(delta)) continue;
                u[i] = next;
                const double* column = M + j * L;
                for (std::size_t r = 0; r < L; ++r) q[s + r] += delta * column[r];
                q[i] += delta * damping;
            }
            double worst = 0.0;
            for (std::size_t j = 0; j < L; ++j) {
                const std::size_t i = s + j;
                double v;
                if (!objective.penalised(i) || lambda1 == 0.0)
                    v = std::fabs(q[i]);
                else if (u[i] != 0.0)
                    v = std::fabs(q[i] + (u[i] > 0.0 ? lambda1 : -lambda1));
                else
                    v = std::max(std::fabs(q[i]) - lambda1, 0.0);
                worst = std::max(worst, v);
            }
            if (worst <= inner_tol) break;
        }
    }
    return u;
}

}  // namespace

double minimize_logistic_proximal(LogisticModelObjective& objective, std::vector<double>& theta,
                                  const LogisticFitSettings& settings,
                                  optim::MinimizeReport& report) {
    const double lambda1 = objective.l1_weight();
    const std::size_t K = objective.outputs(), p = objective.stride(), P = K * p;
    // The Hessian as a matrix while it stays within 32 MiB, else its blocks
    // of one output each, else its diagonal.
    const std::size_t limit = std::size_t(1) << 22;
    const HessianForm form = P * P <= limit       ? HessianForm::full
                             : K * p * p <= limit ? HessianForm::per_output
                                                  : HessianForm::diagonal;
    const Blocks blocks = blocks_of(form, K, p);
    // Coordinate descent sweeps per iteration: up to about ten passes over
    // X's worth of work, at least 10 and at most 1000.
    double entries = 0.0;
    for (const std::size_t order : blocks.order)
        entries += static_cast<double>(order) * static_cast<double>(order);
    const double work = 10.0 * static_cast<double>(objective.samples()) * static_cast<double>(P);
    const int max_sweeps = static_cast<int>(std::max(10.0, std::min(1000.0, work / entries)));
    const double eps = std::numeric_limits<double>::epsilon();
    const double tol = std::isnan(settings.tol) ? 0.0 : settings.tol;

    std::vector<double> g, g_trial, trial, H;
    double F = objective.value_and_gradient(theta, g) + lambda1 * l1_norm(objective, theta);
    double worst = violation(objective, theta, g, lambda1);
    int k = 0;
    bool stalled = false;
    for (; worst > tol && !stalled && k < settings.max_iter; ++k) {
        poll_interrupt();
        objective.hessian_matrix(theta, form, H);
        // A tiny ridge keeps every coordinate step finite where the
        // curvature vanishes (e.g. separable classes without an L2 term).
        double top = 0.0;
        for (std::size_t b = 0; b < blocks.start.size(); ++b)
            for (std::size_t j = 0; j < blocks.order[b]; ++j)
                top = std::max(top, H[blocks.offset[b] + j * blocks.order[b] + j]);
        const double damping = 1e-12 * (1.0 + top);
        // The inner solve tightens with the outer violation, for the fast
        // local convergence of the method.
        const double inner_tol = std::min(0.1, std::sqrt(worst)) * worst;
        const std::vector<double> u =
            solve_model(objective, theta, g, H, blocks, lambda1, damping, inner_tol, max_sweeps);
        std::vector<double> d(P);
        double delta = 0.0;  // predicted decrease: g.d + lambda1 (|u|_1 - |theta|_1)
        for (std::size_t i = 0; i < P; ++i) {
            d[i] = u[i] - theta[i];
            delta += g[i] * d[i];
        }
        delta += lambda1 * (l1_norm(objective, u) - l1_norm(objective, theta));
        if (!(delta < 0.0)) {
            stalled = true;
            break;
        }
        // Backtracking on the whole objective (sufficient decrease 1e-2 of
        // the predicted one); a step that leaves the value unchanged up to
        // rounding is taken when it lowers the violation.
        bool accepted = false;
        double F_trial = F;
        for (double t = 1.0; t >= 1e-10; t *= 0.5) {
            trial.resize(P);
            for (std::size_t i = 0; i < P; ++i) {
                trial[i] = theta[i] + t * d[i];
                // Coordinates the inner solve set to zero stay exactly zero.
                if (u[i] == 0.0 && t == 1.0) trial[i] = 0.0;
            }
            F_trial =
                objective.value_and_gradient(trial, g_trial) + lambda1 * l1_norm(objective, trial);
            if (F_trial <= F + 1e-2 * t * delta) {
                accepted = true;
                break;
            }
            if (std::fabs(F_trial - F) <= 16.0 * eps * std::max(std::fabs(F), 1.0) &&
                violation(objective, trial, g_trial, lambda1) < worst) {
                accepted = true;
                break;
            }
        }
        if (!accepted) {
            stalled = true;
            break;
        }
        theta.swap(trial);
        g.swap(g_trial);
        F = F_trial;
        worst = violation(objective, theta, g, lambda1);
        if (settings.observer) settings.observer(k + 1, F, worst);
    }
    report.iterations = k;
    report.converged = worst <= tol;
    return F;
}

}  // namespace quorbin
