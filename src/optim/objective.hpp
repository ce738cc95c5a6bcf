#pragma once
// Forms under which the minimisers see an objective function.
#include <cstddef>
#include <functional>
#include <vector>

namespace quorbin {
namespace optim {

// value = fg(x, g): the function value at x; g is resized to x.size() and
// filled with the gradient at x.
using ValueAndGradient =
    std::function<double(const std::vector<double>& x, std::vector<double>& g)>;

// hv(x, v, out): out is resized to x.size() and filled with H(x) v, the
// Hessian of the objective at x applied to v.
using HessianVectorProduct = std::function<void(
    const std::vector<double>& x, const std::vector<double>& v, std::vector<double>& out)>;

// observer(iteration, value, gradient_norm): progress of a minimiser after
// each of its iterations (numbered from 1).
using IterationObserver = std::function<void(int iteration, double value, double gradient_norm)>;

// out = x + alpha d, the trial points of the line searches and the steps of
// the minimisers, computed in one place so that a point reached by a step is
// bit for bit the point its line search evaluated.
inline void point_on_line(const std::vector<double>& x, double alpha, const std::vector<double>& d,
                          std::vector<double>& out) {
    const std::size_t n = x.size();
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = x[i] + alpha * d[i];
}

// An objective that evaluates itself along one line x + alpha d more cheaply
// than at unrelated points (for example by reusing products with d between
// trials, and computing the gradient only where the search ends). A line
// search may use it in place of fg at each trial point; its values and
// gradients are those of fg at point_on_line(x, alpha, d) up to rounding.
class LineObjective {
public:
    virtual ~LineObjective() = default;
    // Begins a search along x + alpha d; x and d stay alive and unchanged
    // until the search ends.
    virtual void start_line(const std::vector<double>& x, const std::vector<double>& d) = 0;
    // f(x + alpha d). When the gradient there came with it, g (resized to
    // x.size()) holds it and with_gradient is set.
    virtual double line_value(double alpha, std::vector<double>& g, bool& with_gradient) = 0;
    // Fills g (resized to x.size()) with the gradient at the point of the
    // last line_value call.
    virtual void line_gradient(std::vector<double>& g) = 0;
};

}  // namespace optim
}  // namespace quorbin
