#pragma once
#include <cstdint>
#include <vector>

#include "core/estimator_base.hpp"

namespace quorbin {

class LogisticObjective;

enum class LogisticRegressionSolverType : int {
    LBFGS = 0,
    NEWTON = 1,
    CD = 2,  // fitted by the same procedure as LBFGS
};

// Binary classifier: a linear model with an intercept passed through the
// logistic sigmoid, fitted by minimising the L2-regularised log-loss (a plain
// sum over samples; the penalty covers the intercept too) with L-BFGS or a
// truncated Newton method. Labels are 0.0 and 1.0.
//
// Native results:
//   predict        n labels, 1.0 where the decision value is >= 0, else 0.0.
//   predict_proba  2n values laid out column-major: the n probabilities of
//                  class 0 in sample order, then the n probabilities of class 1.
//   predict_proba_view  the same 2n values sample-major: (P(0), P(1)) of
//                  sample 0, then of sample 1, ...
// They throw std::invalid_argument before the first fit and when m differs
// from the fitted feature count. A fit refuses NaN or infinity in X or y.
class LogisticRegression : public ClassificationBase {
    // Reads and restores the complete state for serialisation.
    friend struct StateAccess;

public:
    explicit LogisticRegression(
        LogisticRegressionSolverType solver = LogisticRegressionSolverType::LBFGS,
        double lambda = 1.0, double tol = 1e-6, int maxIter = 100, double ls_alpha_init = 1.0,
        double ls_rho = 0.5, double ls_c = 1e-4, int history_size = 10, int lbfgs_k = 1);
    ~LogisticRegression() override;

    void fit(const std::vector<double>& X, const std::vector<double>& y, unsigned long n,
             unsigned long m) override;
    std::vector<double> predict(const std::vector<double>& X, unsigned long n,
                                unsigned long m) override;
    std::vector<double> predict_proba(const std::vector<double>& X, unsigned long n,
                                      unsigned long m) override;
    void fit_view(MatrixView X, const double* y) override;
    std::vector<double> predict_view(MatrixView X) override;
    std::vector<double> predict_proba_view(MatrixView X) override;
    // The same fit as fit_view on labels given as class codes (X.n of them):
    // sample i is of class 1 when codes[i] == positive, else of class 0. One
    // array of codes serves every binary model of a one-vs-rest scheme.
    void fit_codes(MatrixView X, const std::uint8_t* codes, std::uint8_t positive);

    // The two fitting procedures behind fit().
    void fit_lbfgs(const std::vector<double>& X, const std::vector<double>& y, unsigned long n,
                   unsigned long m);
    void fit_newton(const std::vector<double>& X, const std::vector<double>& y, unsigned long n,
                    unsigned long m);

    // Fitted state: m weights (empty before the first fit) and the intercept.
    const std::vector<double>& get_weights() const { return weights; }
    double get_bias() const { return bias; }
    bool is_fitted() const { return fitted; }

    LogisticRegressionSolverType get_solver() const { return solver; }
    double get_lambda() const { return lambda; }
    double get_tol() const { return tol; }
    int get_max_iter() const { return maxIter; }
    double get_ls_alpha_init() const { return ls_alpha_init; }
    double get_ls_rho() const { return ls_rho; }
    double get_ls_c() const { return ls_c; }
    int get_history_size() const { return history_size; }
    int get_lbfgs_k() const { return lbfgs_k; }
    // Iterations of the minimiser in the last successful fit (0 before).
    int get_n_iter() const { return n_iter_; }

private:
    // The configured minimiser's run on an objective over m features;
    // returns theta (the m weights, then the intercept) and its iteration
    // count without touching the model.
    std::vector<double> minimise(LogisticObjective& objective, unsigned long m,
                                 int& iterations) const;
    std::vector<double> minimise_lbfgs(LogisticObjective& objective, unsigned long m,
                                       int& iterations) const;
    std::vector<double> minimise_newton(LogisticObjective& objective, unsigned long m,
                                        int& iterations) const;
    // Throws std::runtime_error "Unknown solver type." for a solver value
    // outside the enumeration.
    void check_solver() const;
    // Takes over the minimiser's result (m weights, then the intercept).
    void store(std::vector<double>& theta, unsigned long m, int iterations);
    // Throws std::invalid_argument unless the model is fitted on X.m features.
    void check_predict_input(const MatrixView& X) const;

    std::vector<double> weights;
    double bias = 0.0;
    LogisticRegressionSolverType solver;
    double lambda;
    double tol;
    int maxIter;
    double ls_alpha_init;
    double ls_rho;
    double ls_c;
    int history_size;
    int lbfgs_k;  // kept with the settings; no computation reads it
    bool fitted = false;
    int n_iter_ = 0;
};

}  // namespace quorbin
