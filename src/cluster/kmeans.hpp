#pragma once
// K-means clustering: k-means++ seeding (D. Arthur, S. Vassilvitskii,
// "k-means++: the advantages of careful seeding", SODA 2007), then Lloyd
// iterations (S. P. Lloyd, "Least squares quantization in PCM", IEEE
// Transactions on Information Theory 28(2), 1982) with a direct scan or a
// k-d tree for the nearest centroid, or the bound-based iterations of Elkan
// (2003) and Hamerly (2010) in kmeans_accelerated.cpp.
#include <cstdint>
#include <vector>

#include "core/estimator_base.hpp"
#include "core/matrix_view.hpp"
#include "core/random.hpp"
#include "sparse/compressed_view.hpp"

namespace quorbin {

namespace kmeans_ops {
class ClusterAccumulator;
class RepairDraw;
}  // namespace kmeans_ops

enum class KMeansAlgorithm : int {
    STANDARD = 0,
    ELKAN = 1,
    HAMERLY = 2,
};

class KMeans : public UnsupervisedEstimatorBase {
    // Reads and restores the complete state for serialisation.
    friend struct StateAccess;

public:
    KMeans(int n_clusters, int max_iter, double tol,
           KMeansAlgorithm algorithm = KMeansAlgorithm::STANDARD, bool use_kdtree = false);
    ~KMeans() override;

    // The vector operations check that X holds n*m values and read it through
    // the view entries below.

    // Index of the nearest centroid of each sample (n values).
    std::vector<double> predict(const std::vector<double>& X, unsigned long n,
                                unsigned long m) override;
    using UnsupervisedEstimatorBase::fit;
    void fit(const std::vector<double>& X, unsigned long n, unsigned long m) override;
    // Euclidean distance of every sample to every centroid, sample-major:
    // entry i*k + j is the distance of sample i to centroid j.
    std::vector<double> transform(const std::vector<double>& X, unsigned long n,
                                  unsigned long m) override;
    std::vector<double> fit_transform(const std::vector<double>& X, unsigned long n,
                                      unsigned long m) override;

    // View entries: X is read in place. A fit computes the new centroids
    // apart and replaces the model only when it succeeds, so a fit that
    // fails (bad input, overflow, an interrupt) leaves the previous model.
    using UnsupervisedEstimatorBase::fit_view;
    void fit_view(MatrixView X) override;
    std::vector<double> predict_view(MatrixView X) override;
    std::vector<double> transform_view(MatrixView X) override;
    std::vector<double> fit_transform_view(MatrixView X) override;
    std::vector<double> fit_predict_view(MatrixView X) override;

    // A fit from the given starting centroids instead of k-means++ seeds:
    // `start` holds k*m finite values, feature-major like the centroids
    // (coordinate f of centroid j at f*k + j). The iteration phase, its
    // stopping rules and the failure safety are those of fit_view.
    void fit_from_centroids(MatrixView X, const std::vector<double>& start);
    // The same with sample weights (n finite, non-negative values with a
    // positive sum): every centroid update is the weighted mean of its
    // cluster, and a cluster of weight zero is refilled as an empty one.
    void fit_weighted_from(MatrixView X, const std::vector<double>& start, const double* weights);

    // Sparse X: a CSR view (by_rows) of n samples, read in place, never
    // densified. Squared distances come from |x|^2 - 2 x.c + |c|^2 (clamped at
    // 0) with the sparse-times-dense product, and the centroid sums are
    // sparse sums, so a pass costs O(entries x k).
    //
    // A fit from the given starting centroids (k*m finite values,
    // feature-major), weighted when weights (n finite, non-negative values
    // with a positive sum) is not null. Its iterations, stopping rules,
    // empty-cluster repair and failure safety are those of the dense
    // phases: Elkan's for ELKAN, Lloyd's otherwise (Hamerly's reaches the
    // same centroids), with the nearest centroids found by scan whatever
    // `use_kdtree` says.
    void fit_sparse_from(const CompressedView& X, const std::vector<double>& start,
                         const double* weights);
    // Nearest centroid of every sample of a sparse X (the lowest index among
    // equally near ones; -1 when none lies at a finite distance), and when
    // distances is not null, each sample's squared distance to it.
    std::vector<int> nearest_sparse(const CompressedView& X, std::vector<double>* distances) const;
    // Euclidean distance of every sample of a sparse X to every centroid,
    // sample-major as transform gives them.
    std::vector<double> transform_sparse(const CompressedView& X) const;

    // The fit's phases on the model's own centroids, for native callers:
    // k-means++ seeding of the k centroids from the samples, and the
    // bound-based iteration phases, which rewrite the centroids at each
    // update (the centroids must hold k*m values).
    void initialize_centroids(const std::vector<double>& X, unsigned long n, unsigned long m);
    void run_elkan(const std::vector<double>& X, unsigned long n, unsigned long m);
    void run_hamerly(const std::vector<double>& X, unsigned long n, unsigned long m);

    // k*m coordinates, feature-major: coordinate f of centroid j at f*k + j.
    const std::vector<double>& get_centroids() const { return centroids; }
    bool check_initialize() const { return initialized; }

    // Seeds every fit from `seed` alone: the k-means++ seeding draws from
    // stream 0 (empty clusters are refilled without drawing: with the
    // samples farthest from their centroids), so the same seed and data
    // give the same centroids on every run. Without a seed
    // (the default) each fit draws its base seed from the random device.
    void set_seed(const Seed& seed) { seed_ = seed; }
    // scikit-learn's rules for the fits of quorbin's front (off by
    // default, so that c_quorbin_core's class keeps its own): every phase
    // stops once the summed centroid movement is at most `tol` (Elkan's and
    // Hamerly's included), and empty clusters are refilled with the samples
    // farthest from their centroids. Otherwise the Lloyd phase stops when
    // the movement is strictly below `tol`, the bound-based phases do not
    // read `tol`, and an empty cluster takes a randomly drawn sample.
    void use_front_rules(bool on) { front_rules_ = on; }
    const Seed& get_seed() const { return seed_; }
    // Iterations run by the last fit (0 before the first).
    int get_n_iter() const { return n_iter_; }

    // A record of the iterations of a fit, for progress reports. inertia:
    // after each assignment of the iteration phase (the first one and the
    // one that follows each update), the weighted squared distances of the
    // samples to the centroids that assigned them. shift: after each Lloyd
    // update, the summed distance the centroids moved (the quantity compared
    // with tol). stop: why the phase ended.
    struct IterationRecord {
        enum Stop : int { kMaxIter = 0, kStrict = 1, kShift = 2 };
        std::vector<double> inertia;
        std::vector<double> shift;
        int stop = kMaxIter;
    };
    // Keeps the record of the fits to come (off by default: each recorded
    // assignment costs one more pass over the data). A fit replaces the
    // record only when it succeeds.
    void set_record_iterations(bool on) { record_iterations_ = on; }
    const IterationRecord& get_iteration_record() const { return record_; }

private:
    // The phases work on a centroid vector C (k*m, feature-major) that is
    // not yet the model's.
    // The iteration phases return the number of iterations they ran.
    void seed_centroids(MatrixView X, std::vector<double>& C, Engine& engine) const;
    int lloyd(MatrixView X, std::vector<double>& C) const;
    int elkan(MatrixView X, std::vector<double>& C) const;
    int hamerly(MatrixView X, std::vector<double>& C) const;
    // The tol rule of every phase after an update that moved centroid j by
    // movement[j]: true (and the record's stop set) when the summed
    // movement is at most tol; the summed movement joins the record.
    bool shift_converged(const std::vector<double>& movement) const;
    // std::invalid_argument unless the n weights are finite, non-negative and
    // of a finite positive sum.
    static void check_fit_weights(const double* weights, std::size_t n);
    // The Lloyd phase on a sparse X (CSR) with the samples' squared norms xx.
    int sparse_lloyd(const CompressedView& X, const std::vector<double>& xx,
                     std::vector<double>& C) const;
    int sparse_elkan(const CompressedView& X, const std::vector<double>& xx,
                     std::vector<double>& C) const;
    // Nearest centroid of C for every sample into labels (by the k-d tree
    // when use_kdtree is set, else by scan); returns true when any label
    // differs from its previous value and sets no_label when some sample has
    // no centroid at a finite distance. With sums, the pass also gathers the
    // cluster sums of the new labels into it.
    bool assign(MatrixView X, const std::vector<double>& C, std::vector<int>& labels,
                bool& no_label, kmeans_ops::ClusterAccumulator* sums = nullptr) const;
    // The fit after the checks: from `start` when given, else from k-means++
    // seeds.
    void fit_checked(MatrixView X, const std::vector<double>* start);
    // Refuses settings and samples a fit cannot use.
    void check_fit_input(MatrixView X) const;
    // Throws std::invalid_argument unless the model is fitted on X.m features.
    void check_query(MatrixView X, const char* operation) const;

    int n_clusters;
    int max_iter;
    double tol;
    KMeansAlgorithm algorithm;
    bool use_kdtree;
    bool initialized = false;
    std::vector<double> centroids;
    unsigned long n_features = 0;  // feature count of the last fit
    Seed seed_;
    int n_iter_ = 0;  // iterations of the last fit
    // The sample weights of the weighted fit in progress, null otherwise.
    const double* fit_weights_ = nullptr;
    bool front_rules_ = false;
    // The running fit's draw for empty clusters under the core's rules
    // (null under the front's).
    kmeans_ops::RepairDraw* repair_ = nullptr;
    bool record_iterations_ = false;
    IterationRecord record_;
    // The record of the fit in progress when recording, null otherwise.
    IterationRecord* fit_record_ = nullptr;
    // Sum over the samples of their weight (1 without weights) times their
    // squared distance to the centroid of C (feature-major) they are
    // labelled with; for the record.
    double assignment_inertia(MatrixView X, const double* C, const int* labels) const;
};

}  // namespace quorbin
