#pragma once
// Abstract estimator interfaces. Every estimator receives its samples as a
// flat vector X of n*m doubles read feature-major (sample i, feature j at
// X[j*n + i]) and returns its results as vectors of doubles by value.
// These classes never see Python objects; the array adapters
// (core/array_adapters) convert NumPy input and output around them.
#include <vector>

namespace quorbin {

class EstimatorBase {
public:
    virtual ~EstimatorBase() {}
    virtual void fit(const std::vector<double>& X, const std::vector<double>& y,
                     unsigned long n, unsigned long m) = 0;
    virtual std::vector<double> predict(const std::vector<double>& X,
                                        unsigned long n, unsigned long m) = 0;
};

class RegressionBase : public EstimatorBase {
public:
    ~RegressionBase() override {}
};

class ClassificationBase : public EstimatorBase {
public:
    ~ClassificationBase() override {}
    virtual std::vector<double> predict_proba(const std::vector<double>& X,
                                              unsigned long n, unsigned long m) = 0;
};

class UnsupervisedEstimatorBase : public EstimatorBase {
public:
    ~UnsupervisedEstimatorBase() override {}
    // Lets native code fit through the common interface: y is ignored.
    void fit(const std::vector<double>& X, const std::vector<double>& /*y*/,
             unsigned long n, unsigned long m) override {
        fit(X, n, m);
    }
    virtual void fit(const std::vector<double>& X, unsigned long n, unsigned long m) = 0;
    virtual std::vector<double> transform(const std::vector<double>& X,
                                          unsigned long n, unsigned long m) = 0;
    virtual std::vector<double> fit_transform(const std::vector<double>& X,
                                              unsigned long n, unsigned long m) {
        fit(X, n, m);
        return transform(X, n, m);
    }
    virtual std::vector<double> fit_predict(const std::vector<double>& X,
                                            unsigned long n, unsigned long m) {
        fit(X, n, m);
        return predict(X, n, m);
    }
};

}  // namespace quorbin
