/*
 * Carries NumPy arrays into the estimators and their results back out. An input is checked for
 * shape, then borrowed in place when its memory is contiguous or copied when it is not, and the
 * estimator works on the resulting view. Results come back as flat vectors and are copied into new
 * arrays, with the column count derived from the result's length. The input structs own any copy,
 * so they must outlive the native call.
 */
#include "module/common/array_adapters.hpp"

#include <cstring>
#include <stdexcept>

#include "core/matrix_utils.hpp"

namespace quorbin {
namespace adapters {

// Either order will do: a one-dimensional array without gaps has both flags, while a slice such as
// X[:, ::2] of a wider matrix normally has neither.
bool is_contiguous(const InputArray& a) {
    const int flags = a.flags();
    return (flags & py::array::c_style) || (flags & py::array::f_style);
}

namespace {

std::string two_d_message(const char* operation) {
    return std::string(operation) + ": X must be a 2-dimensional array";
}

template <class Array>
Array ensure(const InputArray& a) {
    Array c = Array::ensure(a);
    if (!c) throw py::error_already_set();
    return c;
}

}  // namespace

// The message is a parameter so that callers can choose their own wording; read_matrix supplies
// the usual one.
MatrixInput read_matrix_msg(const InputArray& X, const std::string& message) {
    if (X.ndim() != 2) throw std::runtime_error(message);
    MatrixInput in;
    const auto n = static_cast<std::size_t>(X.shape(0));
    const auto m = static_cast<std::size_t>(X.shape(1));
    if (is_contiguous(X)) {
        in.view = MatrixView(X.data(), n, m);
    } else {
        // The view points into in.copy, so the array is stored beside it; moving the struct keeps
        // the same buffer and the view stays valid.
        in.copy = ensure<FortranArray>(X);
        in.view = MatrixView(in.copy.data(), n, m);
    }
    return in;
}

MatrixInput read_matrix(const InputArray& X, const char* operation) {
    return read_matrix_msg(X, two_d_message(operation));
}

// Counts values rather than checking the shape, so a y of shape (n, 1) is accepted as well as
// (n,). More than n values also pass; fewer would let the fit read past the end.
TargetInput read_targets(const InputArray& y, unsigned long n) {
    const auto available = static_cast<unsigned long>(y.size());
    if (available < n) {
        throw std::invalid_argument("fit: y has " + std::to_string(available) +
                                    " values but X has " + std::to_string(n) + " rows");
    }
    TargetInput t;
    if (is_contiguous(y)) {
        t.data = y.data();
    } else {
        t.copy = ensure<CArray>(y);
        t.data = t.copy.data();
    }
    return t;
}

std::vector<double> to_vector(const MatrixView& X) {
    return copy_to_vector(X.data, X.size());
}

// count must not exceed values.size(). The copy is skipped for zero because the data pointer of an
// empty vector may be null.
OutputArray vector_1d(const std::vector<double>& values, std::size_t count) {
    OutputArray out(static_cast<py::ssize_t>(count));
    if (count) std::memcpy(out.mutable_data(), values.data(), count * sizeof(double));
    return out;
}

// values must already be row by row and hold at least n * cols entries, as the block is copied
// without rearranging.
OutputArray matrix_2d(const std::vector<double>& values, std::size_t n, std::size_t cols) {
    OutputArray out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(cols)});
    if (n == 0 || cols == 0) return out;
    std::memcpy(out.mutable_data(), values.data(), n * cols * sizeof(double));
    return out;
}

// Both inputs are checked before the estimator is touched, so a bad shape or a short y leaves an
// earlier fit as it was.
void fit(EstimatorBase& est, const InputArray& X, const InputArray& y) {
    const MatrixInput in = read_matrix(X, "fit");
    const TargetInput targets = read_targets(y, static_cast<unsigned long>(in.view.n));
    est.fit_view(in.view, targets.data);
}

OutputArray predict(EstimatorBase& est, const InputArray& X) {
    const MatrixInput in = read_matrix(X, "predict");
    const std::vector<double> result = est.predict_view(in.view);
    return vector_1d(result, result.size());
}

OutputArray proba_array(const std::vector<double>& values, std::size_t n) {
    // With no rows the column count is undefined: an empty (0, 0) array.
    if (n == 0) return matrix_2d(values, 0, 0);
    // Fewer values than rows would make the division below give zero columns. Otherwise 6 values
    // for 3 rows give a (3, 2) array.
    if (values.size() < n) throw std::runtime_error("predict_proba: Invalid output size");
    return matrix_2d(values, n, values.size() / n);
}

OutputArray predict_proba(ClassificationBase& est, const InputArray& X) {
    const MatrixInput in = read_matrix(X, "predict_proba");
    return proba_array(est.predict_proba_view(in.view), in.view.n);
}

void fit(UnsupervisedEstimatorBase& est, const InputArray& X) {
    const MatrixInput in = read_matrix(X, "fit");
    est.fit_view(in.view);
}

namespace {
// (n, c) with c = s / n; an X with no rows gives (0, m).
OutputArray shape_transform(const std::vector<double>& result, const MatrixView& X) {
    // Handled apart because the division below would be by zero; X's own column count stands in
    // for the unknown one.
    if (X.n == 0) return matrix_2d(result, 0, X.m);
    return matrix_2d(result, X.n, result.size() / X.n);
}
}  // namespace

OutputArray transform(UnsupervisedEstimatorBase& est, const InputArray& X) {
    const MatrixInput in = read_matrix(X, "transform");
    return shape_transform(est.transform_view(in.view), in.view);
}

OutputArray fit_transform(UnsupervisedEstimatorBase& est, const InputArray& X) {
    const MatrixInput in = read_matrix(X, "fit_transform");
    return shape_transform(est.fit_transform_view(in.view), in.view);
}

OutputArray fit_predict(UnsupervisedEstimatorBase& est, const InputArray& X) {
    const MatrixInput in = read_matrix(X, "fit_predict");
    const std::vector<double> result = est.fit_predict_view(in.view);
    // A longer result is allowed and cut to its first n values, so the caller gets one number per
    // row; a shorter one would be read past its end.
    if (result.size() < in.view.n) throw std::runtime_error("fit_predict: Invalid output size");
    return vector_1d(result, in.view.n);
}

}  // namespace adapters
}  // namespace quorbin
