// Support vector classification for the front: the binary dual problem
// solved natively, and decision values over support vectors. Plain functions
// over NumPy arrays; the front keeps the fitted state as arrays.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/matrix_utils.hpp"
#include "core/validation.hpp"
#include "module/native/native_module.hpp"
#include "svm/dual_solver.hpp"
#include "svm/kernel.hpp"
#include "svm/kernel_source.hpp"
#include "svm/linear_dual.hpp"
#include "svm/svm_classification.hpp"

namespace quorbin {
namespace native {

namespace {

using FortranArray = py::array_t<double, py::array::f_style | py::array::forcecast>;
using CArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The view gets a bare pointer and two sizes, no strides, so it relies on FortranArray having
// already made the data contiguous and column by column. A NaN or infinity anywhere in the matrix
// is meant to stop the call here, before any kernel work.
MatrixView matrix_of(const FortranArray& X, const char* name) {
    if (X.ndim() != 2) throw std::invalid_argument(std::string(name) + " must be 2-dimensional");
    const auto n = static_cast<std::size_t>(X.shape(0));
    const auto m = static_cast<std::size_t>(X.shape(1));
    check_int32_sizes(n, m, 0);
    check_finite(X.data(), n * m);
    return MatrixView(X.data(), n, m);
}

// The limits on gamma, coef0 and degree apply whichever kernel is named, even one whose formula
// would not use them. Only finiteness is tested for gamma; its sign is not judged here.
KernelParams kernel_of(const std::string& kernel, double gamma, double coef0, int degree) {
    KernelParams p;
    p.kind = parse_kernel(kernel);
    if (!std::isfinite(gamma) || !std::isfinite(coef0))
        throw std::invalid_argument("gamma and coef0 must be finite");
    if (degree < 0) throw std::invalid_argument("degree must be >= 0");
    p.gamma = gamma;
    p.coef0 = coef0;
    p.degree = degree;
    return p;
}

// Checks all input first, then solves with the interpreter lock released, and last builds the
// Python results from the samples whose alpha is above zero. Both fit_binary and decision build
// their parameters through kernel_of, so a model is evaluated under the same rules it was fitted
// with.
py::dict fit_binary(const FortranArray& X, const CArray& y, const CArray& upper,
                    const std::string& kernel, double gamma, double coef0, int degree, double tol,
                    long max_iter, double cache_size, bool shrinking) {
    const MatrixView Xv = matrix_of(X, "X");
    const std::size_t n = Xv.n;
    if (n == 0) throw std::invalid_argument("X has no samples");
    // Only the element count matters, so a column of shape (n, 1) is accepted as well; the C-order
    // conversion lets both arrays be read through flat pointers below.
    if (static_cast<std::size_t>(y.size()) != n || static_cast<std::size_t>(upper.size()) != n)
        throw std::invalid_argument("Input size does not match dimensions");
    const double* yv = y.data();
    const double* C = upper.data();
    for (std::size_t i = 0; i < n; ++i) {
        // The comparison is exact, so 0 and NaN are refused too.
        if (yv[i] != 1.0 && yv[i] != -1.0) throw std::invalid_argument("labels must be -1 or +1");
        // A bound of 0 is allowed: it leaves that sample's alpha no room above zero, which keeps
        // it out of the support.
        if (!std::isfinite(C[i]) || C[i] < 0.0)
            throw std::invalid_argument("upper bounds must be finite and >= 0");
    }
    // Written as a negated comparison because NaN fails every comparison and would slip past tol
    // <= 0.0.
    if (!(tol > 0.0) || !std::isfinite(tol)) throw std::invalid_argument("tol must be > 0");
    if (!(cache_size > 0.0) || !std::isfinite(cache_size))
        throw std::invalid_argument("cache_size must be > 0");
    const KernelParams params = kernel_of(kernel, gamma, coef0, degree);
    // Needs the parameters and the data together, so it follows their separate checks.
    check_kernel_range(params, Xv);

    // Rows are allocated as they are used and never hold more than n x n
    // values in all, so a bound above that costs nothing.
    const double bytes = cache_size * 1048576.0;
    // Converting a double that does not fit the integer type is undefined, so large requests are
    // capped first. A cache_size of 200 becomes 209715200 bytes, while 1e13 would be about 1.05e19
    // and is cut to 9e18.
    const std::size_t budget =
        bytes >= 9.0e18 ? std::size_t(9e18) : static_cast<std::size_t>(bytes);
    PermutedKernel source(Xv, params);
    DualSettings settings;
    settings.tol = tol;
    settings.max_iter = max_iter;
    settings.shrinking = shrinking;
    settings.cache_bytes = budget;
    // The lambda uses only C++ objects and raw pointers fetched beforehand, because no Python
    // object may be touched while the lock is released. The arguments keep the arrays alive until
    // the call returns.
    const DualResult r =
        bindings::without_gil([&] { return solve_dual(source, yv, C, n, settings); });

    std::vector<std::size_t> support;
    // Any alpha above exact zero counts, with no tolerance, and the indices come out in ascending
    // order. They refer to rows of X as passed in.
    for (std::size_t i = 0; i < n; ++i)
        if (r.alpha[i] > 0.0) support.push_back(i);
    py::array_t<std::int64_t> idx(static_cast<py::ssize_t>(support.size()));
    py::array_t<double> coef(static_cast<py::ssize_t>(support.size()));
    // Unchecked access skips bounds tests; it holds because both arrays were sized from support.
    auto idx_w = idx.mutable_unchecked<1>();
    auto coef_w = coef.mutable_unchecked<1>();
    for (std::size_t s = 0; s < support.size(); ++s) {
        idx_w(s) = static_cast<std::int64_t>(support[s]);
        // The label's sign is folded into the coefficient, so prediction needs no labels: alpha
        // 0.5 with label -1 is stored as -0.5.
        coef_w(s) = r.alpha[support[s]] * yv[support[s]];
    }
    py::dict out;
    out["support"] = idx;
    out["dual_coef"] = coef;
    // The solver's offset is one to subtract, while decision adds its intercept, hence the flipped
    // sign: rho 0.3 gives intercept -0.3.
    out["intercept"] = -r.rho;
    out["n_iter"] = r.iterations;
    // Handed to the caller as a flag and not acted on here, so callers must look at it themselves.
    out["converged"] = r.converged;
    out["objective"] = r.objective;
    out["violation"] = r.violation;
    return out;
}

// Evaluates P sets of coefficients over one shared set of support vectors, so several machines can
// be scored in one call. Coefficients from a single fit_binary result must be shaped (support
// count, 1), since a one-dimensional coef is refused.
py::array_t<double> decision(const FortranArray& X, const FortranArray& SV, const CArray& coef,
                             const CArray& intercept, const std::string& kernel, double gamma,
                             double coef0, int degree) {
    const MatrixView Q = matrix_of(X, "X");
    const MatrixView S = matrix_of(SV, "support vectors");
    if (S.m != Q.m)
        throw std::invalid_argument("X has " + std::to_string(Q.m) +
                                    " features, but the support vectors have " +
                                    std::to_string(S.m));
    if (coef.ndim() != 2 || static_cast<std::size_t>(coef.shape(0)) != S.n)
        throw std::invalid_argument("coef must have one row per support vector");
    const auto P = static_cast<std::size_t>(coef.shape(1));
    if (static_cast<std::size_t>(intercept.size()) != P)
        throw std::invalid_argument("intercept must have one value per column of coef");
    const KernelParams params = kernel_of(kernel, gamma, coef0, degree);
    // The default layout is row by row, so the value for sample i and column p sits at i * P + p;
    // with P = 2, sample 1, column 0 is element 2.
    py::array_t<double> out({static_cast<py::ssize_t>(Q.n), static_cast<py::ssize_t>(P)});
    checked_mul(Q.n, P, "decision values");
    const double* coefficients = coef.data();
    const double* offsets = intercept.data();
    double* values = out.mutable_data();
    bindings::without_gil([&] { kernel_decision(params, Q, S, coefficients, P, offsets, values); });
    return out;
}

py::dict fit_random_features(const FortranArray& X, const CArray& y, double gamma, double C,
                             double tol, long max_passes) {
    const MatrixView Xv = matrix_of(X, "X");
    if (Xv.n == 0) throw std::invalid_argument("X has no samples");
    // The labels are read through a bare pointer from here on, so their count has to match the
    // rows now.
    if (static_cast<std::size_t>(y.size()) != Xv.n)
        throw std::invalid_argument("y must hold one label per sample");
    // The feature count is a constant of the class, not an argument, so callers learn D from the
    // shapes of the returned arrays.
    const std::size_t D = SVMClassification::kRandomFeatures;
    const double* labels = y.data();
    const RandomFeatureMachine r = bindings::without_gil(
        [&] { return fit_random_feature_machine(Xv, labels, gamma, D, C, tol, max_passes); });
    py::array_t<double> W({static_cast<py::ssize_t>(D), static_cast<py::ssize_t>(Xv.m)});
    // Fills W row by row, one row of m weights per random feature, so frequencies must hold D * m
    // values in that order.
    std::copy(r.frequencies.begin(), r.frequencies.end(), W.mutable_data());
    py::dict out;
    out["random_weights"] = W;
    // Given a pointer without an owner object, pybind11 copies the values; that is needed here
    // because r is destroyed on return.
    out["random_offset"] = py::array_t<double>(static_cast<py::ssize_t>(D), r.offsets.data());
    out["coef"] = py::array_t<double>(static_cast<py::ssize_t>(D), r.fit.weights.data());
    out["intercept"] = r.fit.intercept;
    out["n_iter"] = r.fit.passes;
    out["converged"] = r.fit.converged;
    return out;
}

}  // namespace

// The py::arg names are the Python keywords and are matched to the C++ parameters by position, so
// reordering either side alone would silently swap arguments. Only shrinking has a default.
void register_svm(py::module_& m) {
    m.def("svm_fit_binary", &fit_binary, py::arg("X"), py::arg("y"), py::arg("upper"),
          py::arg("kernel"), py::arg("gamma"), py::arg("coef0"), py::arg("degree"), py::arg("tol"),
          py::arg("max_iter"), py::arg("cache_size"), py::arg("shrinking") = true,
          py::call_guard<bindings::NativeCall>(),
          "Solves the two-class support vector dual on X (n, m) with labels y in {-1, +1} and "
          "per-sample upper bounds. Returns a dict: support (indices with alpha > 0), dual_coef "
          "(alpha * y on them), intercept, n_iter, converged, objective, violation.");
    m.def("svm_decision", &decision, py::arg("X"), py::arg("support_vectors"), py::arg("coef"),
          py::arg("intercept"), py::arg("kernel"), py::arg("gamma"), py::arg("coef0"),
          py::arg("degree"), py::call_guard<bindings::NativeCall>(),
          "Decision values (n, P): intercept + K(X, support_vectors) @ coef.");
    m.def("svm_fit_random_features", &fit_random_features, py::arg("X"), py::arg("y"),
          py::arg("gamma"), py::arg("C"), py::arg("tol"), py::arg("max_passes"),
          py::call_guard<bindings::NativeCall>(),
          "Linear hinge-loss machine (dual coordinate descent, intercept as a constant "
          "feature) on the random Fourier features of exp(-gamma |x - x'|^2) of X (n, m), "
          "labels y in {-1, +1}. Returns a dict: random_weights (D, m), random_offset (D,), "
          "coef (D,), intercept, n_iter (passes), converged.");
}

}  // namespace native
}  // namespace quorbin
