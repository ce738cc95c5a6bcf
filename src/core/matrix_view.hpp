#pragma once
// A borrowed, read-only feature-major matrix: sample i, feature j at
// data[j*n + i]. The one way the algorithms read a sample matrix; who owns
// the memory (a NumPy array read in place, a copy, a std::vector) is the
// caller's business.
#include <cstddef>
#include <vector>

namespace quorbin {

struct MatrixView {
    const double* data = nullptr;
    std::size_t n = 0;  // samples (rows)
    std::size_t m = 0;  // features (columns)

    MatrixView() = default;
    MatrixView(const double* d, std::size_t rows, std::size_t cols) : data(d), n(rows), m(cols) {}
    double operator()(std::size_t i, std::size_t j) const { return data[j * n + i]; }
    const double* column(std::size_t j) const { return data + j * n; }
    std::size_t size() const { return n * m; }
};

}  // namespace quorbin
