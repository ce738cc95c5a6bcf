#pragma once
// A borrowed, read-only compressed sparse matrix (CSR or CSC), the way the
// algorithms read a sparse sample matrix.
//
// The entries of major slot a (row a of a CSR matrix, column a of a CSC
// one) are values[p] at minor index minor[p] (its column, or its row), for p
// in [starts[a], starts[a + 1]). Whoever builds a view has checked it: the
// starts are non-decreasing from 0 to the number of entries, every minor
// index lies in [0, minor count), and no slot holds an index twice. Entries
// within a slot may come in any order.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorbin {

struct CompressedView {
    const double* values = nullptr;
    const std::int32_t* minor = nullptr;
    const std::int64_t* starts = nullptr;
    std::size_t n = 0;    // samples (rows)
    std::size_t m = 0;    // features (columns)
    bool by_rows = true;  // CSR; false: CSC

    std::size_t majors() const { return by_rows ? n : m; }
    std::size_t minors() const { return by_rows ? m : n; }
    std::size_t entries() const {
        return majors() ? static_cast<std::size_t>(starts[majors()]) : 0;
    }
    std::size_t begin(std::size_t a) const { return static_cast<std::size_t>(starts[a]); }
    std::size_t end(std::size_t a) const { return static_cast<std::size_t>(starts[a + 1]); }
};

// A compressed matrix that owns its arrays (a transposed layout of a view).
struct CompressedMatrix {
    std::vector<double> values;
    std::vector<std::int32_t> minor;
    std::vector<std::int64_t> starts;
    std::size_t n = 0, m = 0;
    bool by_rows = true;

    CompressedView view() const {
        CompressedView v;
        v.values = values.data();
        v.minor = minor.data();
        v.starts = starts.data();
        v.n = n;
        v.m = m;
        v.by_rows = by_rows;
        return v;
    }
};

}  // namespace quorbin
