#pragma once
// Callable forms under which the minimisers see an objective function.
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

}  // namespace optim
}  // namespace quorbin
