#pragma once
// A SciPy CSR or CSC matrix as the row-wise sparse kernels read it: CSR in
// place, CSC turned once into CSR (the same entries, never densified).
#include <memory>
#include <utility>

#include "module/common/sparse_adapter.hpp"
#include "sparse/sparse_ops.hpp"

namespace quorbin {
namespace native {

struct SparseRows {
    adapters::SparseInput in;
    CompressedMatrix converted;  // the CSR copy of a CSC input
    CompressedView view;         // CSR, into `in` or `converted`

    SparseRows() = default;
    SparseRows(const SparseRows&) = delete;
    SparseRows& operator=(const SparseRows&) = delete;
};

// Checked as adapters::read_compressed checks (every index, finite values).
inline std::unique_ptr<SparseRows> read_sparse_rows(const pybind11::handle& X) {
    auto rows = std::make_unique<SparseRows>();
    rows->in = adapters::read_compressed(X);
    if (rows->in.view.by_rows) {
        rows->view = rows->in.view;
    } else {
        rows->converted = sparse::other_layout(rows->in.view);
        rows->view = rows->converted.view();
    }
    return rows;
}

}  // namespace native
}  // namespace quorbin
