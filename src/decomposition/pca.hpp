#pragma once
#include <cstddef>
#include <vector>

#include "core/estimator_base.hpp"

namespace quorbin {

// Principal component analysis (K. Pearson, "On lines and planes of closest
// fit to systems of points in space", Philosophical Magazine 2(11), 1901;
// H. Hotelling, "Analysis of a complex of statistical variables into
// principal components", J. Educational Psychology 24, 1933) through the
// sample covariance matrix: the data are centred, their covariance (divisor
// n - 1) is decomposed by the divide-and-conquer symmetric eigensolver
// (J. J. M. Cuppen, "A divide and conquer method for the symmetric
// tridiagonal eigenproblem", Numerische Mathematik 36, 1981) and the
// eigenvectors of the k largest eigenvalues are kept, in the solver's
// ascending order (component 0 has the smallest kept eigenvalue, component
// k-1 the largest).
//
// A fit computes everything into locals and commits the means, the
// components and the fitted flag together at the end, so a fit that fails
// leaves the previous model exactly as it was.
class PCA : public UnsupervisedEstimatorBase {
    // Reads and restores the complete state for serialisation.
    friend struct StateAccess;

public:
    explicit PCA(int n_components);
    ~PCA() override {}

    // Vector operations. transform returns n*k coordinates component-major:
    // entry c*n + i is the coordinate of sample i along component c. predict
    // is transform.
    std::vector<double> predict(const std::vector<double>& X, unsigned long n,
                                unsigned long m) override;
    void fit(const std::vector<double>& X, unsigned long n, unsigned long m) override;
    std::vector<double> transform(const std::vector<double>& X, unsigned long n,
                                  unsigned long m) override;
    std::vector<double> fit_transform(const std::vector<double>& X, unsigned long n,
                                      unsigned long m) override;
    using UnsupervisedEstimatorBase::fit;

    // View entries: transform_view returns n*k coordinates sample-major
    // (entry i*k + c); fit_predict_view refits and returns the n coordinates
    // along component 0.
    std::vector<double> predict_view(MatrixView X) override;
    void fit_view(MatrixView X) override;
    std::vector<double> transform_view(MatrixView X) override;
    std::vector<double> fit_transform_view(MatrixView X) override;
    std::vector<double> fit_predict_view(MatrixView X) override;
    using UnsupervisedEstimatorBase::fit_view;

    int get_n_components() const { return n_components; }
    // m feature means of the last fit.
    const std::vector<double>& get_mean() const { return mean; }
    // k*m values, component-major: coordinate f of component c at c*m + f.
    const std::vector<double>& get_components() const { return components; }
    bool check_initialize() const { return initialized; }
    // Variance along each kept component (its covariance eigenvalue), in
    // component order, and the total variance of the data (the sum of all
    // eigenvalues); empty and 0 before the first fit.
    const std::vector<double>& get_explained_variance() const { return explained_variance; }
    double get_total_variance() const { return total_variance; }

    // Coordinates of the fitted-mean-centred X on k directions: P is the
    // m x k column-major matrix `directions` (column c is direction c, m =
    // X.m values), and out receives (X - mean) P, sample-major (out[i*k + c])
    // when sample_major is set, component-major (out[c*n + i]) otherwise.
    // The transform with P = the components. Row blocks run in parallel;
    // every value is one dot product whatever the thread count. Returns
    // whether every value came out finite. The caller checks the model
    // against X first (output_width).
    bool project_into(const MatrixView& X, const double* directions, std::size_t k, double* out,
                      bool sample_major) const;

    // Checks the model against X (fitted, X.m features) and returns k.
    std::size_t output_width(const MatrixView& X) const;

private:
    // The n*k coordinates of X into out, sample-major (out[i*k + c]) when
    // sample_major is set, component-major (out[c*n + i]) otherwise.
    void transform_into(const MatrixView& X, double* out, bool sample_major) const;
    std::vector<double> transformed(const MatrixView& X, bool sample_major) const;

    int n_components;
    std::vector<double> mean;
    std::vector<double> components;
    bool initialized = false;
    std::vector<double> explained_variance;
    double total_variance = 0.0;
};

// (X - 1 mean^T) P for the feature-major n x m matrix X, the m means `mean`
// and the m x k column-major matrix `directions` (column c is direction c),
// into out: sample-major (out[i*k + c]) when sample_major is set,
// component-major (out[c*n + i]) otherwise. Row blocks run in parallel and
// every value is one dot product whatever the thread count. Returns whether
// every value came out finite.
bool project_centred(const MatrixView& X, const double* mean, const double* directions,
                     std::size_t k, double* out, bool sample_major);
// The same for a sample-major (C-ordered) n x m X, read in place: sample-
// major output out[i*k + c]. Each block of rows is centred into a buffer
// and multiplied there, so the centring happens before the product, as for
// the feature-major X.
bool project_centred_rows(const double* X, std::size_t n, std::size_t m, const double* mean,
                          const double* directions, std::size_t k, double* out);

// How the power iterations of the randomized solver renormalise their block
// of vectors: not at all, by the L factor of a partially pivoted LU
// factorisation (the rows put back in their order), or by the Q factor of a
// QR factorisation.
enum class PowerNormalizer : int { None = 0, LU = 1, QR = 2 };

// An n x m sample matrix in either memory order: feature-major (value (i,
// f) at f*n + i) or sample-major (at i*m + f).
struct DataMatrix {
    const double* data;
    std::size_t n, m;
    bool sample_major;
};

// A truncated PCA by randomized SVD.
struct RandomizedPCA {
    std::vector<double> mean;             // m feature means
    std::vector<double> components;       // k*m, row c = component c (c*m + f)
    std::vector<double> singular_values;  // k, decreasing
    // n*k sample-major coordinates of the training samples (U S of the
    // factorisation; the projection of the data on the range found); empty
    // unless asked for.
    std::vector<double> scores;
    double total_variance = 0.0;  // sum of the feature variances (divisor n - 1)
};

// Randomized SVD of the centred n x m matrix Xc = X - 1 mean^T (N. Halko,
// P.-G. Martinsson and J. A. Tropp, "Finding structure with randomness:
// probabilistic algorithms for constructing approximate matrix
// decompositions", SIAM Review 53(2), 2011, algorithms 4.3 and 5.1). The
// problem is posed on M = Xc when n >= m and on M = Xc^T otherwise, so that
// M has at least as many rows as columns; its q = min(n, m) columns are
// sketched by the q x l Gaussian test matrix `test_matrix` (column-major,
// leading dimension q; only its first min(l, q) columns are used, which
// already span every direction), refined by `power_iterations` power
// iterations renormalised by `normalizer`, and the range basis Q (QR of
// M G) gives B = Q^T M, whose SVD yields the k leading singular triplets.
// Components come in decreasing order of singular value, each with its
// entry of largest magnitude positive (the first such entry on ties), the
// scores' columns flipped with them. Needs 1 <= k <= min(n, m) and n >= 2;
// refuses non-finite values of X. X is read in its own memory order and
// never written; the centred copy takes X's size.
RandomizedPCA randomized_pca(const DataMatrix& X, std::size_t k, const double* test_matrix,
                             std::size_t l, int power_iterations, PowerNormalizer normalizer,
                             bool want_scores);

// The number of components Minka's evidence selects for the decreasing
// covariance spectrum of `count` values estimated from n_samples samples:
// the rank from 1 to count - 1 with the largest log-evidence (0 when count
// < 2). Ranks whose last eigenvalue is below 1e-15 are not candidates.
std::size_t mle_dimension(const double* spectrum, std::size_t count, std::size_t n_samples);

}  // namespace quorbin
