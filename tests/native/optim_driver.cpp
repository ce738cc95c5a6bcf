// Runs one of the minimisers on a test objective read from stdin and prints
// the outcome, so that the Python tests can check the minimisers on their own.
//
// Input (whitespace separated):
//   solver kind maxIter tol history_size ls_alpha_init ls_rho ls_c
//   cg_max_iter cg_tol eta
//   n  A (n*n, row-major)  b (n)  x0 (n)
// solver: lbfgs | newton
// kind:   quadratic  f = 0.5 x'Ax - b'x, gradient Ax - b, Hessian A
//         nan        the same, but every value after the first is NaN
//         flat_hv    the quadratic with a Hessian-vector product of zero
// Output lines: "x ...", "f value", "fg_calls k", "hv_calls k", "history h".
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "optim/lbfgs.hpp"
#include "optim/newton.hpp"

using quorbin::optim::LbfgsSettings;
using quorbin::optim::LbfgsSolver;
using quorbin::optim::NewtonSettings;
using quorbin::optim::NewtonSolver;

int main() {
    std::string solver, kind;
    LbfgsSettings ls;
    NewtonSettings ns;
    int max_iter, history, cg_max_iter, n;
    // Real settings are read as text so that "nan" and "inf" are accepted.
    std::string tol_t, alpha_t, rho_t, c_t, cg_tol_t, eta_t;
    std::cin >> solver >> kind >> max_iter >> tol_t >> history >> alpha_t >> rho_t >> c_t >>
        cg_max_iter >> cg_tol_t >> eta_t >> n;
    if (!std::cin) {
        std::cerr << "bad input\n";
        return 2;
    }
    const double tol = std::stod(tol_t), alpha = std::stod(alpha_t), rho = std::stod(rho_t),
                 c = std::stod(c_t), cg_tol = std::stod(cg_tol_t), eta = std::stod(eta_t);
    std::vector<double> A(static_cast<std::size_t>(n) * n), b(n), x(n);
    for (double& v : A) std::cin >> v;
    for (double& v : b) std::cin >> v;
    for (double& v : x) std::cin >> v;
    if (!std::cin) {
        std::cerr << "bad input\n";
        return 2;
    }

    long fg_calls = 0, hv_calls = 0;
    auto apply = [&](const std::vector<double>& v, std::vector<double>& out) {
        out.assign(n, 0.0);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) out[i] += A[static_cast<std::size_t>(i) * n + j] * v[j];
    };
    auto fg = [&](const std::vector<double>& p, std::vector<double>& g) {
        ++fg_calls;
        apply(p, g);
        double f = 0.0;
        for (int i = 0; i < n; ++i) {
            f += 0.5 * p[i] * g[i] - b[i] * p[i];
            g[i] -= b[i];
        }
        if (kind == "nan" && fg_calls > 1) f = std::numeric_limits<double>::quiet_NaN();
        return f;
    };
    auto hv = [&](const std::vector<double>&, const std::vector<double>& v,
                  std::vector<double>& out) {
        ++hv_calls;
        if (kind == "flat_hv")
            out.assign(n, 0.0);
        else
            apply(v, out);
    };

    double f;
    std::size_t history_len = 0;
    if (solver == "lbfgs") {
        ls.maxIter = max_iter;
        ls.tol = tol;
        ls.history_size = history;
        ls.ls_alpha_init = alpha;
        ls.ls_rho = rho;
        ls.ls_c = c;
        LbfgsSolver s(ls);
        f = s.minimize(x, fg);
        history_len = s.history_length();
    } else {
        ns.maxIter = max_iter;
        ns.tol = tol;
        ns.cg_max_iter = cg_max_iter;
        ns.cg_tol = cg_tol;
        ns.eta = eta;
        ns.ls_alpha_init = alpha;
        ns.ls_rho = rho;
        ns.ls_c = c;
        NewtonSolver s(ns);
        f = s.minimize(x, fg, hv);
    }
    std::printf("x");
    for (double v : x) std::printf(" %.17g", v);
    std::printf("\nf %.17g\nfg_calls %ld\nhv_calls %ld\nhistory %zu\n", f, fg_calls, hv_calls,
                history_len);
    return 0;
}
