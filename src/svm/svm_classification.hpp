#pragma once
// Two-class kernel support vector classifier trained by sequential minimal
// optimisation in sweeps over the samples, with probabilities calibrated by
// a one-feature logistic regression on the training decision values (J. Platt,
// "Probabilistic outputs for support vector machines and comparisons to
// regularized likelihood methods", Advances in Large Margin Classifiers,
// 1999), and an optional random Fourier feature approximation of the
// Gaussian kernel.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/estimator_base.hpp"
#include "logistic/logistic_regression.hpp"
#include "svm/kernel.hpp"

namespace quorbin {

class SVMClassification : public ClassificationBase {
    // Reads and restores the complete state for serialisation.
    friend struct StateAccess;

public:
    // Upper bound on the number of sweeps of one fit: a fit that neither
    // settles nor stalls within this many sweeps ends with the model as it
    // stands.
    static constexpr long kMaxSweeps = 10000;
    // Largest full kernel table ("rbf" and "poly") the sweeps precompute;
    // beyond it (or beyond a quarter of the machine's memory) kernel rows
    // come from the row cache instead, so memory stays bounded.
    static constexpr std::size_t kTableBytes = std::size_t(2) << 30;
    // Stop reason of a fit whose sweeps ended ("stalled", "cycling", "sweep
    // limit", "no active samples") short of optimality and whose alphas the
    // dual solver then took to the optimum.
    static constexpr const char* kSolverReason = "converged by the dual solver";
    static constexpr std::size_t kRandomFeatures = 100;
    // Memory for cached kernel rows when no kernel table is built ("linear").
    static constexpr std::size_t kRowCacheBytes = std::size_t(256) << 20;

    SVMClassification(double C, double tol, int max_passes, std::string kernel,
                      bool gamma_scale = true, double gamma = 0.1, double coef0 = 0.0,
                      int degree = 3, bool approx_kernel = false);

    // X: n x m feature-major; y: n labels, each -1 or +1.
    void fit(const std::vector<double>& X, const std::vector<double>& y, unsigned long n,
             unsigned long m) override;
    // n labels: -1.0 where the decision value is negative, else +1.0.
    std::vector<double> predict(const std::vector<double>& X, unsigned long n,
                                unsigned long m) override;
    // 2n values, row-major n x 2: P(-1) then P(+1) for each sample.
    std::vector<double> predict_proba(const std::vector<double>& X, unsigned long n,
                                      unsigned long m) override;
    // n decision values.
    std::vector<double> predict_score(const std::vector<double>& X, unsigned long n,
                                      unsigned long m);

    // The same operations on a borrowed feature-major matrix (the vector
    // operations above wrap these). predict_proba_view returns the 2n values
    // sample-major, as predict_proba does.
    void fit_view(MatrixView X, const double* y) override;
    std::vector<double> predict_view(MatrixView X) override;
    std::vector<double> predict_proba_view(MatrixView X) override;
    std::vector<double> predict_score_view(MatrixView X);

    // Kernel of training samples i and j, on the stored (possibly mapped)
    // training matrix.
    double kernel_value(std::size_t i, std::size_t j) const;
    // Maps the n x m feature-major X through the fitted random feature map
    // into Z (n x D, feature-major).
    void compute_approx_features(const std::vector<double>& X, std::vector<double>& Z,
                                 unsigned long n, unsigned long m) const;

    double getC() const { return C; }
    double getTol() const { return tol; }
    int getMaxPasses() const { return max_passes; }
    const std::string& getKernel() const { return kernel; }
    double getGamma() const { return gamma; }
    double getCoef0() const { return coef0; }
    int getDegree() const { return degree; }
    bool getApproxKernel() const { return approx_kernel; }
    bool check_initialize() const { return initialized; }

    const std::vector<double>& get_alphas() const { return alphas; }
    double get_bias() const { return bias; }
    const std::vector<double>& get_weights() const { return weights; }
    const std::vector<double>& get_rff_weights() const { return rff_weights; }
    const std::vector<double>& get_rff_offsets() const { return rff_offsets; }
    long get_n_sweeps() const { return n_sweeps_; }
    // How the last fit ended: "converged" (the idle count reached its
    // limit), "no active samples" (a sweep found nothing to visit),
    // "stalled" (a sweep changed nothing at all), "cycling" (the sweeps
    // returned to an earlier state, so they would repeat for ever),
    // "sweep limit" (kMaxSweeps sweeps), or "" before the first fit. When
    // the sweeps end other than "converged" while the alphas still violate
    // the optimality conditions by more than tol, the dual solver finishes
    // the fit and the reason is kSolverReason ("converged by the dual
    // solver"), or "dual solver iteration limit" if it ran out of iterations.
    const std::string& get_stop_reason() const { return stop_reason_; }
    bool is_fitted() const { return fitted_; }
    bool is_calibrated() const { return calibrated; }
    // Feature count of the data given to the last successful fit.
    std::size_t fitted_feature_count() const { return raw_features_; }

private:
    enum class KernelKind { Linear, Poly, Rbf, Unknown };

    void check_query(const char* operation, MatrixView X) const;
    std::vector<double> scores_unchecked(MatrixView X) const;
    KernelParams kernel_params() const;

    double C;
    double tol;
    std::int32_t max_passes;
    std::string kernel;
    bool gamma_scale;
    double gamma;
    double coef0;
    std::int32_t degree;
    bool approx_kernel;
    bool initialized = false;
    std::vector<double> alphas;
    double bias = 0.0;
    std::vector<double> weights;
    std::vector<double> error_cache;
    std::vector<double> squared_norms;
    std::vector<double> active;
    std::vector<double> X_train;
    std::vector<double> y_train;
    std::size_t n_train = 0;
    std::size_t n_features = 0;
    std::size_t n_random_features = kRandomFeatures;
    std::vector<double> rff_weights;
    std::vector<double> rff_offsets;
    // Default settings: L-BFGS, lambda 1.0, tol 1e-6, 100 iterations.
    LogisticRegression calibrator;
    bool calibrated = false;

    // Fitted state beyond the fields above.
    KernelKind kind_ = KernelKind::Unknown;
    bool fitted_ = false;           // a fit has completed; predictions are valid
    std::size_t raw_features_ = 0;  // feature count of the data given to fit
    long n_sweeps_ = 0;             // sweeps run by the last fit
    std::string stop_reason_;
    // Decision-value sums g[l] = sum_i alphas[i] y[i] K(i, l) of the training
    // samples (bias excluded), kept current during the optimisation.
    std::vector<double> decision_sums_;
    // Support vectors for kernel-sum prediction ("poly" and "rbf"):
    // feature-major n_sv x n_features copy, coefficients alphas*y, and
    // squared norms.
    std::vector<double> sv_X_;
    std::vector<double> sv_coef_;
    std::vector<double> sv_norms_;
    std::size_t n_sv_ = 0;
};

}  // namespace quorbin
