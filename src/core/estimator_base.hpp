#pragma once
// Abstract estimator interfaces. Every estimator receives its samples as a
// flat vector X of n*m doubles read feature-major (sample i, feature j at
// X[j*n + i]) and returns its results as vectors of doubles by value.
// These classes never see Python objects; the array adapters
// (module/common/array_adapters) convert NumPy input and output around them.
//
// Beside the vector operations every estimator has one internal entry per
// operation that reads a borrowed MatrixView (the same feature-major
// layout, no copy) and returns sample-major results (an n x k result holds
// the k values of sample 0 first). The array adapters call only the view
// entries, so a contiguous NumPy array is read in place. An estimator that
// implements the view entries natively makes its vector operations thin
// wrappers over them; one that does not keeps the copying defaults below,
// which assume its vector results are sample-major already.
#include <vector>

#include "core/matrix_view.hpp"

namespace quorbin {

class EstimatorBase {
public:
    virtual ~EstimatorBase() {}
    virtual void fit(const std::vector<double>& X, const std::vector<double>& y, unsigned long n,
                     unsigned long m) = 0;
    virtual std::vector<double> predict(const std::vector<double>& X, unsigned long n,
                                        unsigned long m) = 0;

    // View entries. y holds (at least) X.n targets.
    virtual void fit_view(MatrixView X, const double* y) {
        std::vector<double> xv(X.data, X.data + X.size()), yv(y, y + X.n);
        fit(xv, yv, X.n, X.m);
    }
    virtual std::vector<double> predict_view(MatrixView X) {
        std::vector<double> xv(X.data, X.data + X.size());
        return predict(xv, X.n, X.m);
    }
};

class RegressionBase : public EstimatorBase {
public:
    ~RegressionBase() override {}
};

class ClassificationBase : public EstimatorBase {
public:
    ~ClassificationBase() override {}
    virtual std::vector<double> predict_proba(const std::vector<double>& X, unsigned long n,
                                              unsigned long m) = 0;

    // n x k class probabilities, sample-major.
    virtual std::vector<double> predict_proba_view(MatrixView X) {
        std::vector<double> xv(X.data, X.data + X.size());
        return predict_proba(xv, X.n, X.m);
    }
};

class UnsupervisedEstimatorBase : public EstimatorBase {
public:
    ~UnsupervisedEstimatorBase() override {}
    // Lets native code fit through the common interface: y is ignored.
    void fit(const std::vector<double>& X, const std::vector<double>& /*y*/, unsigned long n,
             unsigned long m) override {
        fit(X, n, m);
    }
    virtual void fit(const std::vector<double>& X, unsigned long n, unsigned long m) = 0;
    virtual std::vector<double> transform(const std::vector<double>& X, unsigned long n,
                                          unsigned long m) = 0;
    virtual std::vector<double> fit_transform(const std::vector<double>& X, unsigned long n,
                                              unsigned long m) {
        fit(X, n, m);
        return transform(X, n, m);
    }
    virtual std::vector<double> fit_predict(const std::vector<double>& X, unsigned long n,
                                            unsigned long m) {
        fit(X, n, m);
        return predict(X, n, m);
    }

    // View entries (results sample-major).
    using EstimatorBase::fit_view;
    void fit_view(MatrixView X, const double* /*y*/) override { fit_view(X); }
    virtual void fit_view(MatrixView X) {
        std::vector<double> xv(X.data, X.data + X.size());
        fit(xv, X.n, X.m);
    }
    virtual std::vector<double> transform_view(MatrixView X) {
        std::vector<double> xv(X.data, X.data + X.size());
        return transform(xv, X.n, X.m);
    }
    virtual std::vector<double> fit_transform_view(MatrixView X) {
        std::vector<double> xv(X.data, X.data + X.size());
        return fit_transform(xv, X.n, X.m);
    }
    virtual std::vector<double> fit_predict_view(MatrixView X) {
        std::vector<double> xv(X.data, X.data + X.size());
        return fit_predict(xv, X.n, X.m);
    }
};

}  // namespace quorbin
