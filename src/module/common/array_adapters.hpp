#pragma once
// Array entry points: the only place where NumPy arrays meet the estimators.
// Each entry point checks that X is two-dimensional, copies X (and the first
// n values of y) into flat vectors, calls the estimator's virtual operation
// and copies the returned vector into a new C-ordered NumPy array.
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/estimator_base.hpp"

namespace quorbin {
namespace adapters {

namespace py = pybind11;

// Any array-like input, converted by NumPy to float64 (no layout requested).
using InputArray = py::array_t<double, py::array::forcecast>;
using OutputArray = py::array_t<double>;

// How a native operation lays out an n x k result.
enum class Layout {
    SampleMajor,  // k values of sample 0, then of sample 1, ...
    OutputMajor,  // n values of output 0, then of output 1, ...
};

using ContiguousArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

bool is_contiguous(const InputArray& a);
// A C-contiguous copy of a non-contiguous view (np.ascontiguousarray).
ContiguousArray make_contiguous(const InputArray& a);
void check_2d(const InputArray& X, const char* operation);

struct Matrix {
    std::vector<double> values;  // n*m values in the array's memory order
    unsigned long n = 0;
    unsigned long m = 0;
};

// Copies a 2-D array. A C- or Fortran-contiguous array is copied as one block
// as it lies in memory; any other view (strided, reversed) is first made
// C-contiguous, exactly as np.ascontiguousarray would. A non-2-D array raises
// std::runtime_error "<operation>: X must be a 2-dimensional array".
Matrix read_matrix(const InputArray& X, const char* operation);
// Same, with a complete custom message for a non-2-D array.
Matrix read_matrix_msg(const InputArray& X, const std::string& message);

// The first n values of y in memory order; fewer than n raises ValueError.
std::vector<double> read_targets(const InputArray& y, unsigned long n);

OutputArray vector_1d(const std::vector<double>& values, std::size_t count);
// An n x cols array from the first n*cols values laid out as `layout` says.
OutputArray matrix_2d(const std::vector<double>& values, std::size_t n, std::size_t cols,
                      Layout layout);

void fit(EstimatorBase& est, const InputArray& X, const InputArray& y);
OutputArray predict(EstimatorBase& est, const InputArray& X);
OutputArray predict_proba(ClassificationBase& est, const InputArray& X,
                          Layout layout = Layout::SampleMajor);
void fit(UnsupervisedEstimatorBase& est, const InputArray& X);
OutputArray transform(UnsupervisedEstimatorBase& est, const InputArray& X,
                      Layout layout = Layout::SampleMajor);
OutputArray fit_transform(UnsupervisedEstimatorBase& est, const InputArray& X,
                          Layout layout = Layout::SampleMajor);
OutputArray fit_predict(UnsupervisedEstimatorBase& est, const InputArray& X);

// Runs op(data, n, m) on X's n*m values exactly as the copying entry points
// would see them (memory order, read feature-major), but reads a C- or
// Fortran-contiguous X in place instead of copying it; any other view is
// made C-contiguous first. For estimators whose operations can work on a
// borrowed pointer. A non-2-D X raises "<operation>: X must be a
// 2-dimensional array".
template <class Op>
auto with_matrix(const InputArray& X, const char* operation, Op&& op) {
    check_2d(X, operation);
    const auto n = static_cast<unsigned long>(X.shape(0));
    const auto m = static_cast<unsigned long>(X.shape(1));
    if (is_contiguous(X)) return std::forward<Op>(op)(X.data(), n, m);
    const ContiguousArray c = make_contiguous(X);
    return std::forward<Op>(op)(c.data(), n, m);
}

// A predict entry point for an operation op(data, n, m) -> n values that
// reads X in place (see with_matrix).
template <class Op>
OutputArray predict_in_place(const InputArray& X, Op&& op) {
    return with_matrix(X, "predict", [&](const double* data, unsigned long n, unsigned long m) {
        std::vector<double> result = op(data, n, m);
        return vector_1d(result, result.size());
    });
}

// The (n, k) probability array from an operation's s values (k = s / n);
// no rows gives (0, 0), fewer than n values is "predict_proba: Invalid output size".
OutputArray proba_array(const std::vector<double>& values, std::size_t n, Layout layout);

// A predict_proba entry point for an operation op(data, n, m) that reads X
// in place (see with_matrix).
template <class Op>
OutputArray predict_proba_in_place(const InputArray& X, Layout layout, Op&& op) {
    return with_matrix(X, "predict_proba",
                       [&](const double* data, unsigned long n, unsigned long m) {
                           return proba_array(op(data, n, m), n, layout);
                       });
}

// A predict-shaped entry point around any operation op(X, n, m) returning n
// values, with its own message for a non-2-D X.
template <class Op>
OutputArray predict_with(const InputArray& X, const std::string& message, Op&& op) {
    Matrix mat = read_matrix_msg(X, message);
    std::vector<double> result = std::forward<Op>(op)(mat.values, mat.n, mat.m);
    return vector_1d(result, result.size());
}

}  // namespace adapters
}  // namespace quorbin
