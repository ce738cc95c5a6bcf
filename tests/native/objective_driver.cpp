// Evaluates the logistic objective on data read from stdin and prints its
// value, gradient and Hessian-vector products, so that the Python tests can
// compare them with an independent NumPy evaluation.
//
// Input (whitespace separated):
//   n m lambda  X (n*(m-1), feature-major)  y (n)  theta (m)  theta2 (m)  v (m)
// Output lines:
//   "f value", "g ...", "hv ..." (at theta, right after the gradient there),
//   "hv2 ..." (at theta2), "hv3 ..." (at theta again),
//   "line1 f", "line2 f", "line3 f" (at theta + alpha v for alpha = 1, 1/2,
//   1/8, evaluated as a line search does), "lineg ..." (the gradient at the
//   last of them), the same along x0 + alpha v from x0 = (0, ..., 0,
//   theta[m-1]) (no feature weight: "zline1" .. "zline3", "zlineg"), then
//   "hv4 ..." at x0 + v / 8,
//   and one "error <message>" line per size check exercised.
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "logistic/logistic_objective.hpp"

using quorbin::LogisticObjective;

static void print(const char* name, const std::vector<double>& v) {
    std::printf("%s", name);
    for (double x : v) std::printf(" %.17g", x);
    std::printf("\n");
}

int main() {
    int n, m;
    double lambda;
    std::cin >> n >> m >> lambda;
    if (!std::cin || n < 0 || m < 1) return 2;
    std::vector<double> X(static_cast<std::size_t>(n) * (m - 1)), y(n), theta(m), theta2(m), v(m);
    for (auto* vec : {&X, &y, &theta, &theta2, &v})
        for (double& x : *vec) std::cin >> x;
    if (!std::cin) return 2;

    LogisticObjective objective(X, y, n, m, lambda);
    std::vector<double> g, hv, hv2, hv3;
    const double f = objective.lossAndGradient(theta, g);
    objective.hessianVectorProduct(theta, v, hv);
    objective.hessianVectorProduct(theta2, v, hv2);
    objective.hessianVectorProduct(theta, v, hv3);
    std::printf("f %.17g\n", f);
    print("g", g);
    print("hv", hv);
    print("hv2", hv2);
    print("hv3", hv3);

    objective.start_line(theta, v);
    const double alphas[] = {1.0, 0.5, 0.125};
    for (int k = 0; k < 3; ++k) {
        bool with_gradient = false;
        std::vector<double> gl;
        std::printf("line%d %.17g\n", k + 1, objective.line_value(alphas[k], gl, with_gradient));
    }
    std::vector<double> gl;
    objective.line_gradient(gl);
    print("lineg", gl);

    // A line from a point without feature weights, where the minimisers start.
    std::vector<double> x0(m, 0.0), x_last(m), hv4;
    x0[m - 1] = theta[m - 1];
    objective.start_line(x0, v);
    for (int k = 0; k < 3; ++k) {
        bool with_gradient = false;
        std::vector<double> gz;
        std::printf("zline%d %.17g\n", k + 1, objective.line_value(alphas[k], gz, with_gradient));
    }
    objective.line_gradient(gl);
    print("zlineg", gl);
    for (int j = 0; j < m; ++j) x_last[j] = x0[j] + alphas[2] * v[j];
    objective.hessianVectorProduct(x_last, v, hv4);
    print("hv4", hv4);

    std::vector<double> short_theta(m - 1);
    auto report = [](auto&& call) {
        try {
            call();
            std::printf("error none\n");
        } catch (const std::runtime_error& e) {
            std::printf("error %s\n", e.what());
        }
    };
    report([&] { objective.lossAndGradient(short_theta, g); });
    report([&] { objective.hessianVectorProduct(theta, short_theta, hv); });
    report([&] { objective.hessianVectorProduct(short_theta, v, hv); });
    report([&] { LogisticObjective(X, y, n, m + 1, lambda); });
    report([&] { LogisticObjective(X, y, n + 1, m, lambda); });
    std::vector<double> y_short(y.begin(), y.end() - (n > 0 ? 1 : 0));
    report([&] { LogisticObjective(X, y_short, n, m, lambda); });
    return 0;
}
