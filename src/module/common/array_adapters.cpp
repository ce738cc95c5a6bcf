#include "module/common/array_adapters.hpp"

#include "core/matrix_utils.hpp"

#include <cstring>
#include <stdexcept>

namespace quorbin {
namespace adapters {

bool is_contiguous(const InputArray& a) {
    const int flags = a.flags();
    return (flags & py::array::c_style) || (flags & py::array::f_style);
}

ContiguousArray make_contiguous(const InputArray& a) {
    ContiguousArray c = ContiguousArray::ensure(a);
    if (!c) throw py::error_already_set();
    return c;
}

namespace {

// Copies `count` values from the start of the array's logical contents.
void copy_prefix(const InputArray& a, std::size_t count, double* dst) {
    if (count == 0) return;
    if (is_contiguous(a)) {
        std::memcpy(dst, a.data(), count * sizeof(double));
    } else {
        std::memcpy(dst, make_contiguous(a).data(), count * sizeof(double));
    }
}

std::string two_d_message(const char* operation) {
    return std::string(operation) + ": X must be a 2-dimensional array";
}

}  // namespace

void check_2d(const InputArray& X, const char* operation) {
    if (X.ndim() != 2) throw std::runtime_error(two_d_message(operation));
}

Matrix read_matrix_msg(const InputArray& X, const std::string& message) {
    if (X.ndim() != 2) throw std::runtime_error(message);
    Matrix mat;
    mat.n = static_cast<unsigned long>(X.shape(0));
    mat.m = static_cast<unsigned long>(X.shape(1));
    const std::size_t count = mat.n * mat.m;
    if (count == 0) return mat;
    if (is_contiguous(X)) {
        // One pass: allocate and copy the block as it lies in memory.
        mat.values = copy_to_vector(X.data(), count);
    } else {
        mat.values = copy_to_vector(make_contiguous(X).data(), count);
    }
    return mat;
}

Matrix read_matrix(const InputArray& X, const char* operation) {
    return read_matrix_msg(X, two_d_message(operation));
}

std::vector<double> read_targets(const InputArray& y, unsigned long n) {
    const auto available = static_cast<unsigned long>(y.size());
    if (available < n) {
        throw std::invalid_argument("fit: y has " + std::to_string(available) +
                                    " values but X has " + std::to_string(n) + " rows");
    }
    std::vector<double> values(n);
    copy_prefix(y, n, values.data());
    return values;
}

OutputArray vector_1d(const std::vector<double>& values, std::size_t count) {
    OutputArray out(static_cast<py::ssize_t>(count));
    if (count) std::memcpy(out.mutable_data(), values.data(), count * sizeof(double));
    return out;
}

OutputArray matrix_2d(const std::vector<double>& values, std::size_t n, std::size_t cols,
                      Layout layout) {
    OutputArray out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(cols)});
    if (n == 0 || cols == 0) return out;
    double* dst = out.mutable_data();
    if (layout == Layout::SampleMajor) {
        std::memcpy(dst, values.data(), n * cols * sizeof(double));
    } else {
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < cols; ++c) dst[i * cols + c] = values[c * n + i];
    }
    return out;
}

void fit(EstimatorBase& est, const InputArray& X, const InputArray& y) {
    Matrix mat = read_matrix(X, "fit");
    std::vector<double> targets = read_targets(y, mat.n);
    est.fit(mat.values, targets, mat.n, mat.m);
}

OutputArray predict(EstimatorBase& est, const InputArray& X) {
    Matrix mat = read_matrix(X, "predict");
    std::vector<double> result = est.predict(mat.values, mat.n, mat.m);
    return vector_1d(result, result.size());
}

OutputArray predict_proba(ClassificationBase& est, const InputArray& X, Layout layout) {
    Matrix mat = read_matrix(X, "predict_proba");
    return proba_array(est.predict_proba(mat.values, mat.n, mat.m), mat.n, layout);
}

OutputArray proba_array(const std::vector<double>& values, std::size_t n, Layout layout) {
    // With no rows the column count is undefined: an empty (0, 0) array.
    if (n == 0) return matrix_2d(values, 0, 0, layout);
    if (values.size() < n) throw std::runtime_error("predict_proba: Invalid output size");
    return matrix_2d(values, n, values.size() / n, layout);
}

void fit(UnsupervisedEstimatorBase& est, const InputArray& X) {
    Matrix mat = read_matrix(X, "fit");
    est.fit(mat.values, mat.n, mat.m);
}

namespace {
OutputArray shape_transform(const std::vector<double>& result, const Matrix& mat,
                            Layout layout) {
    if (mat.n == 0) return matrix_2d(result, 0, mat.m, layout);
    return matrix_2d(result, mat.n, result.size() / mat.n, layout);
}
}  // namespace

OutputArray transform(UnsupervisedEstimatorBase& est, const InputArray& X, Layout layout) {
    Matrix mat = read_matrix(X, "transform");
    return shape_transform(est.transform(mat.values, mat.n, mat.m), mat, layout);
}

OutputArray fit_transform(UnsupervisedEstimatorBase& est, const InputArray& X,
                          Layout layout) {
    Matrix mat = read_matrix(X, "fit_transform");
    return shape_transform(est.fit_transform(mat.values, mat.n, mat.m), mat, layout);
}

OutputArray fit_predict(UnsupervisedEstimatorBase& est, const InputArray& X) {
    Matrix mat = read_matrix(X, "fit_predict");
    std::vector<double> result = est.fit_predict(mat.values, mat.n, mat.m);
    if (result.size() < mat.n)
        throw std::runtime_error("fit_predict: Invalid output size");
    return vector_1d(result, mat.n);
}

}  // namespace adapters
}  // namespace quorbin
