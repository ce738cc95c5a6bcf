#pragma once
// Array entry points: the only place where NumPy arrays meet the estimators.
// Each entry point checks that X is two-dimensional, hands the estimator's
// view entry a borrowed feature-major view of X (and a pointer to the first
// n values of y), and copies the returned sample-major vector into a new
// C-ordered NumPy array.
//
// Reading: a C- or Fortran-contiguous float64 array is read in place, as its
// memory lies (the view's data pointer is the array's). Any other view
// (strided, reversed, fancy) has no single block of memory to read, so it is
// first copied in Fortran order, exactly as np.asfortranarray would: the
// estimators then see the matrix it shows.
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/estimator_base.hpp"
#include "core/matrix_view.hpp"

namespace quorbin {
namespace adapters {

namespace py = pybind11;

// Any array-like input, converted by NumPy to float64 (no layout requested).
using InputArray = py::array_t<double, py::array::forcecast>;
using OutputArray = py::array_t<double>;
using FortranArray = py::array_t<double, py::array::f_style | py::array::forcecast>;
using CArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

bool is_contiguous(const InputArray& a);

// A 2-D sample matrix as the estimators read it. Holds the Fortran-ordered
// copy of a non-contiguous input alive for as long as the view is used.
struct MatrixInput {
    MatrixView view;
    FortranArray copy;  // empty unless the input had to be copied
};

// A non-2-D array raises std::runtime_error "<operation>: X must be a
// 2-dimensional array" (or `message` verbatim in read_matrix_msg).
MatrixInput read_matrix(const InputArray& X, const char* operation);
MatrixInput read_matrix_msg(const InputArray& X, const std::string& message);

// The first n values of y in memory order (a non-contiguous y is read in its
// logical order); fewer than n values raise ValueError naming both counts.
struct TargetInput {
    const double* data = nullptr;
    CArray copy;
};
TargetInput read_targets(const InputArray& y, unsigned long n);

// A vector of the n*m values of X as the estimators read them, for the few
// operations that still take vectors.
std::vector<double> to_vector(const MatrixView& X);

OutputArray vector_1d(const std::vector<double>& values, std::size_t count);
// An n x cols array from the first n*cols values, laid out sample-major.
OutputArray matrix_2d(const std::vector<double>& values, std::size_t n, std::size_t cols);

void fit(EstimatorBase& est, const InputArray& X, const InputArray& y);
OutputArray predict(EstimatorBase& est, const InputArray& X);
OutputArray predict_proba(ClassificationBase& est, const InputArray& X);
void fit(UnsupervisedEstimatorBase& est, const InputArray& X);
OutputArray transform(UnsupervisedEstimatorBase& est, const InputArray& X);
OutputArray fit_transform(UnsupervisedEstimatorBase& est, const InputArray& X);
OutputArray fit_predict(UnsupervisedEstimatorBase& est, const InputArray& X);

// The (n, k) probability array from an operation's s sample-major values
// (k = s / n); no rows gives (0, 0), fewer than n values is
// "predict_proba: Invalid output size".
OutputArray proba_array(const std::vector<double>& values, std::size_t n);

// A predict-shaped entry point around any operation op(X, n, m) returning n
// values on a vector copy of X, with its own message for a non-2-D X.
template <class Op>
OutputArray predict_with(const InputArray& X, const std::string& message, Op&& op) {
    const MatrixInput in = read_matrix_msg(X, message);
    std::vector<double> result = std::forward<Op>(op)(to_vector(in.view), in.view.n, in.view.m);
    return vector_1d(result, result.size());
}

}  // namespace adapters
}  // namespace quorbin
