#pragma once
// SciPy's compressed sparse matrices (csr/csc, matrix or array classes) as
// the estimators read them: a CompressedView of the object's own arrays.
//
// Reading: float64 values, int32 indices and int64 index pointers are read
// in place; other dtypes are converted once (values to float64, indices to
// int32 when every index fits, pointers to int64). The structure is checked
// before any kernel reads through it: pointers non-decreasing from 0 to the
// number of entries, every index inside the matrix, no index twice in a
// slot. A malformed matrix raises ValueError; a non-finite value raises
// ValueError("Input contains NaN or infinity") when `finite` is set.
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "sparse/compressed_view.hpp"

namespace quorbin {
namespace adapters {

namespace py = pybind11;

// True for a SciPy sparse matrix or array of the "csr" or "csc" format.
bool is_compressed(const py::handle& X);

struct SparseInput {
    CompressedView view;
    // The arrays the view points into, kept alive for as long as it is used.
    py::array_t<double> values;
    py::array_t<std::int32_t> minor;
    py::array_t<std::int64_t> starts;
};

// Raises TypeError for anything but a csr/csc matrix or array.
SparseInput read_compressed(const py::handle& X, bool finite = true);

}  // namespace adapters
}  // namespace quorbin
