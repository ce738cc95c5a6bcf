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
