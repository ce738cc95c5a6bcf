#pragma once
// K-means clustering: k-means++ seeding, then Lloyd iterations (with a
// direct scan or a k-d tree for the nearest centroid) or the bound-based
// Elkan and Hamerly iterations.
#include <cstdint>
#include <vector>

#include "core/estimator_base.hpp"
#include "core/random.hpp"

namespace quorbin {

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

    // k-means++ seeding of the k centroids from the samples.
    void initialize_centroids(const std::vector<double>& X, unsigned long n, unsigned long m);
    // Bound-based iteration phases; they rewrite the centroids at each update.
    void run_elkan(const std::vector<double>& X, unsigned long n, unsigned long m);
    void run_hamerly(const std::vector<double>& X, unsigned long n, unsigned long m);

    // k*m coordinates, feature-major: coordinate f of centroid j at f*k + j.
    const std::vector<double>& get_centroids() const { return centroids; }
    bool check_initialize() const { return initialized; }

    // Seeds every fit from `seed` alone: the k-means++ seeding draws from
    // stream 0 and the r-th empty-cluster repair from stream r, so the same
    // seed and data give the same centroids on every run. Without a seed
    // (the default) each fit draws its base seed from the random device.
    void set_seed(const Seed& seed) { seed_ = seed; }
    const Seed& get_seed() const { return seed_; }
    // Iterations run by the last fit (0 before the first).
    int get_n_iter() const { return n_iter_; }

private:
    void run_lloyd(const std::vector<double>& X, unsigned long n, unsigned long m);
    // Nearest centroid of every sample into labels (by the k-d tree when
    // use_kdtree is set, else by scan); returns true when any label differs
    // from its previous value and sets no_label when some sample has no
    // centroid at a finite distance.
    bool assign(const std::vector<double>& X, unsigned long n, unsigned long m,
                std::vector<int>& labels, bool& no_label) const;
    // Throws std::invalid_argument unless the model is fitted on m features.
    void check_fitted(unsigned long m, const char* operation) const;

    int n_clusters;
    int max_iter;
    double tol;
    KMeansAlgorithm algorithm;
    bool use_kdtree;
    bool initialized = false;
    std::vector<double> centroids;
    unsigned long n_features = 0;  // feature count of the last fit
    Seed seed_;
    std::uint64_t fit_base_ = 0;  // base seed of the current fit's streams
    int n_iter_ = 0;
};

}  // namespace quorbin
