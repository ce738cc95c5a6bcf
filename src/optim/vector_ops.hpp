#pragma once
// Small helpers shared by the minimisers.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "optim/objective.hpp"

namespace quorbin {
namespace optim {
namespace detail {

inline double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    const std::size_t n = a.size();
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

// The largest |a_i| (0 for an empty vector; NaN when an entry is NaN).
inline double max_abs(const std::vector<double>& a) {
    double m = 0.0;
    for (const double v : a) {
        const double magnitude = v < 0.0 ? -v : v;
        if (!(magnitude <= m)) m = magnitude;
    }
    return m;
}

inline double l1_norm(const std::vector<double>& a) {
    double s = 0.0;
    for (const double v : a) s += v < 0.0 ? -v : v;
    return s;
}

// Evaluates fg and makes sure the gradient it wrote has the size of x, so a
// faulty objective cannot make the minimiser read past a vector's end.
inline double evaluate(const ValueAndGradient& fg, const std::vector<double>& x,
                       std::vector<double>& g) {
    const double f = fg(x, g);
    if (g.size() != x.size())
        throw std::runtime_error("objective gradient has " + std::to_string(g.size()) +
                                 " values for " + std::to_string(x.size()) + " parameters");
    return f;
}

}  // namespace detail
}  // namespace optim
}  // namespace quorbin
