/*
 * Turns an object shaped like a SciPy CSR or CSC matrix into bare pointers with a verified
 * structure. Its three arrays are brought to fixed dtypes, then sizes, pointers, indices and, on
 * request, values are checked in that order, since later checks read memory whose bounds the
 * earlier ones establish. The result carries the pointers together with the arrays that own the
 * memory.
 */
#include "module/common/sparse_adapter.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace quorbin {
namespace adapters {

namespace {

[[noreturn]] void malformed(const std::string& what) {
    throw py::value_error("malformed sparse matrix: " + what);
}

// A contiguous array that already has dtype T comes back as the same array, so the view reads the
// caller's memory; otherwise NumPy makes a converted copy.
template <class T>
py::array_t<T> as_contiguous(const py::handle& a) {
    auto out = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(a);
    if (!out) throw py::error_already_set();
    if (out.ndim() != 1) malformed("its arrays must be one-dimensional");
    return out;
}

}  // namespace

bool is_compressed(const py::handle& X) {
    if (!py::hasattr(X, "format") || !py::hasattr(X, "indptr")) return false;
    const py::object format = X.attr("format");
    if (!py::isinstance<py::str>(format)) return false;
    const std::string f = format.cast<std::string>();
    // BSR matrices also have an indptr, so the attributes alone do not decide.
    return f == "csr" || f == "csc";
}

SparseInput read_compressed(const py::handle& X, bool finite) {
    if (!is_compressed(X)) throw py::type_error("expected a SciPy CSR or CSC sparse matrix");
    SparseInput in;
    const bool by_rows = X.attr("format").cast<std::string>() == "csr";
    const py::tuple shape = X.attr("shape");
    if (shape.size() != 2) malformed("it must be two-dimensional");
    const long long n = shape[0].cast<long long>(), m = shape[1].cast<long long>();
    if (n < 0 || m < 0) malformed("negative shape");
    const long long majors = by_rows ? n : m, minors = by_rows ? m : n;
    // Only the minor dimension is bounded, as its indices are held as int32; slots are reached
    // through int64 pointers.
    if (minors > std::numeric_limits<std::int32_t>::max())
        throw py::value_error("sparse matrix too large: more than 2^31 - 1 rows or columns");

    in.values = as_contiguous<double>(X.attr("data"));
    in.minor = as_contiguous<std::int32_t>(X.attr("indices"));
    in.starts = as_contiguous<std::int64_t>(X.attr("indptr"));
    // forcecast wraps an int64 index above 2^31 silently: check the
    // original indices' range before trusting the converted ones.
    {
        const py::array original = py::array::ensure(X.attr("indices"));
        if (!original) throw py::error_already_set();
        // The forced conversion would cut a float index such as 1.7 to 1 without an error.
        if (original.dtype().kind() != 'i' && original.dtype().kind() != 'u')
            malformed("its indices must be integers");
    }
    const auto entries = static_cast<long long>(in.values.size());
    // This length makes starts[0] and starts[majors] readable even with no slots. Three rows with
    // indptr 0, 2, 2, 5 hold five values, the middle row none.
    if (static_cast<long long>(in.starts.size()) != majors + 1)
        malformed("indptr must hold one more value than the matrix has " +
                  std::string(by_rows ? "rows" : "columns"));
    if (static_cast<long long>(in.minor.size()) < entries) malformed("fewer indices than values");
    const std::int64_t* starts = in.starts.data();
    if (starts[0] != 0 || starts[majors] != entries)
        malformed("indptr must run from 0 to the number of stored values");
    // With both ends fixed, this keeps each p below inside 0 to entries - 1.
    for (long long a = 0; a < majors; ++a)
        if (starts[a + 1] < starts[a]) malformed("indptr must be non-decreasing");
    // Every index in range and none twice in a slot: a stamp per minor index
    // records the last slot that held it.
    {
        const std::int32_t* minor = in.minor.data();
        // Stamping the slot number avoids a reset between slots: column 2 in row 1 may find row
        // 0's stamp, but a second 2 in row 1 finds 1 and raises.
        std::vector<long long> seen(static_cast<std::size_t>(minors), -1);
        for (long long a = 0; a < majors; ++a) {
            for (std::int64_t p = starts[a]; p < starts[a + 1]; ++p) {
                const std::int32_t j = minor[p];
                if (j < 0 || j >= minors) malformed("an index lies outside the matrix");
                if (seen[static_cast<std::size_t>(j)] == a)
                    malformed("duplicate entries (call sum_duplicates() first)");
                seen[static_cast<std::size_t>(j)] = a;
            }
        }
    }
    // The int64 -> int32 conversion above wraps large values; an index that
    // wrapped into range would pass the check, so compare with the source.
    {
        const py::array original = py::array::ensure(X.attr("indices"));
        // An int64 index of 2^32 + 3 wraps to 3 and is caught here. A uint32 above 2^31 - 1 turns
        // negative and has already failed the range test.
        if (original.dtype().itemsize() > 4) {
            const auto wide = as_contiguous<std::int64_t>(original);
            const std::int64_t* w = wide.data();
            const std::int32_t* narrow = in.minor.data();
            for (long long p = 0; p < entries; ++p)
                if (w[p] != narrow[p]) malformed("an index lies outside the matrix");
        }
    }
    if (finite) {
        const double* v = in.values.data();
        for (long long p = 0; p < entries; ++p)
            if (!std::isfinite(v[p])) throw py::value_error("Input contains NaN or infinity");
    }
    // Returning the struct does not move the arrays' buffers, so these pointers stay valid.
    in.view.values = in.values.data();
    in.view.minor = in.minor.data();
    in.view.starts = in.starts.data();
    in.view.n = static_cast<std::size_t>(n);
    in.view.m = static_cast<std::size_t>(m);
    in.view.by_rows = by_rows;
    return in;
}

}  // namespace adapters
}  // namespace quorbin
