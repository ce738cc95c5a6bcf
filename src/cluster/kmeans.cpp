#include "cluster/kmeans.hpp"

#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "cluster/centroid_ops.hpp"
#include "cluster/kd_tree.hpp"
#include "core/interrupt.hpp"
#include "core/matrix_utils.hpp"
#include "core/parallel.hpp"
#include "core/validation.hpp"

namespace quorbin {

using kmeans_ops::kLargest;
using kmeans_ops::raise_flag;
using kmeans_ops::throw_no_label;

namespace {

// Squared distances of every sample to sample s, written to D (first pass)
// or lowering D where the new distance is smaller. Blocks of samples run in
// parallel; within a block the features run in order so that the inner loop
// reads contiguous values.
void distances_to_sample(MatrixView X, std::size_t s, bool first, std::vector<double>& D) {
    constexpr std::size_t kRows = 256;
    const std::size_t n = X.n, m = X.m;
    parallel_blocks(n, kRows, [&](std::size_t i0, std::size_t i1) {
        double d[kRows];
        const std::size_t count = i1 - i0;
        std::fill(d, d + count, 0.0);
        for (std::size_t f = 0; f < m; ++f) {
            const double* x = X.column(f) + i0;
            const double xs = X(s, f);
            for (std::size_t b = 0; b < count; ++b) {
                const double diff = x[b] - xs;
                d[b] += diff * diff;
            }
        }
        double* out = D.data() + i0;
        if (first) {
            std::copy(d, d + count, out);
        } else {
            for (std::size_t b = 0; b < count; ++b)
                if (!(d[b] >= out[b])) out[b] = d[b];
        }
    });
}

// Queries per packet of the k-d tree search.
constexpr std::size_t kPacket = kmeans_ops::kBlock;

// The sample indices grouped by label (labels in [0, k)), in index order
// within a label: a counting sort over fixed chunks of samples. Empty when
// some label lies outside [0, k), as before a first assignment.
std::vector<std::size_t> samples_by_label(const std::vector<int>& labels, std::size_t k) {
    const std::size_t n = labels.size();
    constexpr std::size_t kChunk = 16384;
    const std::size_t chunks = (n + kChunk - 1) / kChunk;
    if (n == 0 || labels[0] < 0) return {};
    std::vector<std::size_t> offset(chunks * k, 0);
    std::atomic<bool> outside{false};
    parallel_ranges(chunks, 1, [&](std::size_t c0, std::size_t c1) {
        bool bad = false;
        for (std::size_t c = c0; c != c1; ++c) {
            std::size_t* count = offset.data() + c * k;
            const std::size_t end = std::min(n, (c + 1) * kChunk);
            for (std::size_t i = c * kChunk; i != end; ++i) {
                const auto j = static_cast<std::size_t>(labels[i]);  // negative: huge
                if (j < k)
                    ++count[j];
                else
                    bad = true;
            }
        }
        raise_flag(outside, bad);
    });
    if (outside.load()) return {};
    std::size_t running = 0;
    for (std::size_t j = 0; j < k; ++j)
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::size_t here = offset[c * k + j];
            offset[c * k + j] = running;
            running += here;
        }
    std::vector<std::size_t> order(n);
    parallel_ranges(chunks, 1, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c != c1; ++c) {
            std::size_t* next = offset.data() + c * k;
            const std::size_t end = std::min(n, (c + 1) * kChunk);
            for (std::size_t i = c * kChunk; i != end; ++i)
                order[next[static_cast<std::size_t>(labels[i])]++] = i;
        }
    });
    return order;
}

// Sizes as the native vector operations receive them: X must hold n*m values.
MatrixView view_of(const std::vector<double>& X, unsigned long n, unsigned long m) {
    if (X.size() != checked_mul(n, m, "KMeans input"))
        throw std::invalid_argument("Input size does not match dimensions");
    return MatrixView(X.data(), n, m);
}

}  // namespace

KMeans::KMeans(int n_clusters_arg, int max_iter_arg, double tol_arg, KMeansAlgorithm algorithm_arg,
               bool use_kdtree_arg)
    : n_clusters(n_clusters_arg),
      max_iter(max_iter_arg),
      tol(tol_arg),
      algorithm(algorithm_arg),
      use_kdtree(use_kdtree_arg) {}

KMeans::~KMeans() {}

void KMeans::seed_centroids(MatrixView X, std::vector<double>& C, Engine& engine) const {
    const std::size_t n = X.n, m = X.m;
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    C.assign(k * m, 0.0);

    std::uniform_int_distribution<unsigned long> pick(0, n - 1);
    auto take = [&](std::size_t c, std::size_t index) {
        for (std::size_t f = 0; f < m; ++f) C[f * k + c] = X(index, f);
    };
    std::size_t chosen = pick(engine);
    take(0, chosen);
    if (k == 1) return;

    // D[i]: squared distance of sample i to its nearest chosen centroid.
    std::vector<double> D(n);
    constexpr std::size_t kSumBlock = 4096;
    std::vector<double> partial((n + kSumBlock - 1) / kSumBlock);
    distances_to_sample(X, chosen, true, D);
    for (std::size_t c = 1; c < k; ++c) {
        poll_interrupt();
        // Fixed blocks summed in block order: the total, and with it the
        // draw, does not depend on how the scheduler divided the samples.
        parallel_blocks(n, kSumBlock, [&](std::size_t i0, std::size_t i1) {
            double s = 0.0;
            for (std::size_t i = i0; i != i1; ++i) s += D[i];
            partial[i0 / kSumBlock] = s;
        });
        double total = 0.0;
        for (double s : partial) total += s;
        double u = std::generate_canonical<double, std::numeric_limits<double>::digits>(engine);
        if (u >= 1.0) u = std::nextafter(1.0, 0.0);
        const double target = total * u;
        // The first sample at which the running sum reaches the target; 0 when
        // none does (for example a NaN target).
        chosen = 0;
        double running = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            running += D[i];
            if (target <= running) {
                chosen = i;
                break;
            }
        }
        take(c, chosen);
        distances_to_sample(X, chosen, false, D);
    }
}

bool KMeans::assign(MatrixView X, const std::vector<double>& C, std::vector<int>& labels,
                    bool& no_label, kmeans_ops::ClusterAccumulator* sums) const {
    using Nearest = std::array<int, kmeans_ops::kBlock>;
    const std::size_t n = X.n, m = X.m;
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    std::atomic<bool> changed{false};
    std::atomic<bool> missing{false};
    // The tree pays only where its splitting planes prune most of it: few
    // features and many centroids. Measured per pass over 200,000 samples,
    // the packet search overtakes the blocked scan below at k = 128 with one
    // feature, k = 256 with two and k = 512 with three, so it is used from
    // k = 2^(m+6) on. Elsewhere nearly every query visits most nodes, at the
    // cost of a scan over the centroids done one node at a time, and the
    // blocked scan does the pass: the tree's answer is the nearest centroid,
    // which the scan finds; only where two centroids are equally near up to
    // rounding could the two sums of squares, formed in different orders,
    // pick differently, so the samples of a block in which the scan saw two
    // centroids within rounding of each other are put to the tree itself.
    const bool prunes = m < 20 && (std::size_t{1} << (m + 6)) <= k;
    std::vector<double> rows;
    std::unique_ptr<KdTree> tree_of_ties;
    if (use_kdtree) {
        rows = kmeans_ops::to_row_major(C.data(), k, m);
        if (!prunes) tree_of_ties = std::make_unique<KdTree>(rows, k, m);
    }
    if (use_kdtree && prunes) {
        const KdTree tree(rows, k, m);
        // Packets of 16 samples that had the same nearest centroid in the
        // last pass take nearly the same path down the tree, so their
        // queries prune together. Before a first assignment (and in
        // predict) the samples are grouped by the leaf their descent along
        // the near sides reaches, which puts samples of one cell together.
        std::vector<std::size_t> order = samples_by_label(labels, k);
        if (order.empty() && n > 0) {
            std::vector<int> cell(n);
            parallel_ranges(n, 4096, [&](std::size_t first, std::size_t last) {
                for (std::size_t i = first; i != last; ++i) cell[i] = tree.leaf(X.data + i, n);
            });
            order = samples_by_label(cell, k);
        }
        const std::size_t packets = (order.size() + kPacket - 1) / kPacket;
        parallel_ranges(packets, 1, [&](std::size_t first, std::size_t last) {
            std::vector<double> queries(kPacket * m);
            int nearest[kPacket];
            for (std::size_t pk = first; pk != last; ++pk) {
                const std::size_t p0 = pk * kPacket;
                const std::size_t count = std::min(kPacket, n - p0);
                const std::size_t* index = order.data() + p0;
                for (std::size_t f = 0; f < m; ++f) {
                    const double* col = X.column(f);
                    double* q = queries.data() + f * kPacket;
                    for (std::size_t b = 0; b < count; ++b) q[b] = col[index[b]];
                    std::fill(q + count, q + kPacket, 0.0);
                }
                tree.nearest_packet(queries.data(), kPacket, count, kPacket, nearest);
                bool ch = false, miss = false;
                for (std::size_t b = 0; b < count; ++b) {
                    const std::size_t i = index[b];
                    miss |= nearest[b] < 0;
                    if (nearest[b] != labels[i]) {
                        labels[i] = nearest[b];
                        ch = true;
                    }
                }
                raise_flag(changed, ch);
                raise_flag(missing, miss);
            }
        });
        if (sums) sums->pass(X.data, labels.data());
    } else {
        const kmeans_ops::CentroidPanel panel(C.data(), k, m);
        auto body = [&](std::size_t i0, std::size_t count, Nearest& nearest) {
            bool close = false;
            kmeans_ops::block_nearest(X.data, n, panel, i0, count, nearest.data(), nullptr, &close);
            if (close && tree_of_ties) {
                std::vector<double> query(m);
                for (std::size_t b = 0; b < count; ++b) {
                    for (std::size_t f = 0; f < m; ++f) query[f] = X(i0 + b, f);
                    double distance;
                    nearest[b] = tree_of_ties->nearest(query.data(), distance);
                }
            }
            bool ch = false, miss = false;
            for (std::size_t b = 0; b < count; ++b) {
                miss |= nearest[b] < 0;
                if (nearest[b] != labels[i0 + b]) {
                    labels[i0 + b] = nearest[b];
                    ch = true;
                }
            }
            raise_flag(changed, ch);
            raise_flag(missing, miss);
        };
        auto scratch = [] { return Nearest(); };
        if (sums)
            sums->pass(X.data, labels.data(), scratch, body);
        else
            kmeans_ops::for_each_sample_block(n, scratch, body);
    }
    no_label = missing.load();
    return changed.load();
}

int KMeans::lloyd(MatrixView X, std::vector<double>& C) const {
    if (max_iter < 1) return 0;
    const std::size_t n = X.n, m = X.m;
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    // One label vector serves as both the previous and the new assignment:
    // the assignment pass compares each new label with the one it replaces,
    // and adds every sample to its cluster's sums while it is in cache.
    std::vector<int> labels(n, -1);
    std::vector<double> sums(k * m);
    std::vector<int> counts(k);
    kmeans_ops::ClusterAccumulator accumulate(n, k, m, fit_weights_);
    std::vector<double> mass(fit_weights_ ? k : 0);
    int iterations = 0;
    for (long long t = 0;; ++t) {
        poll_interrupt();
        iterations = static_cast<int>(t + 1);
        bool no_label = false;
        const bool changed = assign(X, C, labels, no_label, &accumulate);
        if (no_label) throw_no_label();
        if (fit_record_)
            fit_record_->inertia.push_back(assignment_inertia(X, C.data(), labels.data()));
        if (t >= 1 && !changed) {
            if (fit_record_) fit_record_->stop = IterationRecord::kStrict;
            break;
        }

        accumulate.finish(sums.data(), counts.data(), mass.data());
        kmeans_ops::finish_cluster_means(
            sums.data(), counts.data(), fit_weights_ ? mass.data() : nullptr, k, m, n,
            labels.data(), fit_weights_,
            kmeans_ops::dense_samples(X.data, n, m, C.data(), k, labels.data()), repair_);

        double shift = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            double d = 0.0;
            for (std::size_t f = 0; f < m; ++f) {
                const double diff = C[f * k + j] - sums[f * k + j];
                d += diff * diff;
            }
            shift += std::sqrt(d);
        }
        C.swap(sums);
        if (fit_record_) fit_record_->shift.push_back(shift);
        // The front's rule: at most tol, as scikit-learn compares; the
        // core's: strictly below tol. Written so that a NaN shift (or
        // tolerance) also stops.
        if (front_rules_ ? !(shift > tol) : !(shift >= tol)) {
            if (fit_record_) fit_record_->stop = IterationRecord::kShift;
            break;
        }
        if (t + 1 >= max_iter) break;
    }
    return iterations;
}

bool KMeans::shift_converged(const std::vector<double>& movement) const {
    // The core's bound-based phases do not read tol.
    if (!front_rules_) return false;
    double shift = 0.0;
    for (double d : movement) shift += d;
    if (fit_record_) fit_record_->shift.push_back(shift);
    // At most tol, as scikit-learn compares; written so that a NaN shift
    // (or tolerance) also stops.
    if (shift > tol) return false;
    if (fit_record_) fit_record_->stop = IterationRecord::kShift;
    return true;
}

void KMeans::check_fit_input(MatrixView X) const {
    if (n_clusters < 1) throw std::invalid_argument("n_clusters must be >= 1");
    if (algorithm != KMeansAlgorithm::STANDARD && algorithm != KMeansAlgorithm::ELKAN &&
        algorithm != KMeansAlgorithm::HAMERLY)
        throw std::runtime_error("Unsupported k-means algorithm");
    if (X.n == 0) throw std::invalid_argument("fit: X must contain at least one sample");
    constexpr unsigned long int_max = static_cast<unsigned long>(INT_MAX);
    if (X.n > int_max || X.m > int_max)
        throw std::invalid_argument("fit: X has too many samples or features");
    if (X.m == 0 && use_kdtree)
        throw std::invalid_argument("fit: the k-d tree needs at least one feature");
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    // The tables that grow with the cluster count: the centroids and their
    // sums (k*m), and the Elkan phase's lower bounds (n*k floats).
    check_allocation(checked_mul(k, X.m, "KMeans centroids"), 4 * sizeof(double),
                     "KMeans centroids");
    if (algorithm == KMeansAlgorithm::ELKAN)
        check_allocation(checked_mul(X.n, k, "KMeans bounds"), sizeof(float), "KMeans bounds");
    check_finite(X.data, X.size());
}

void KMeans::fit_view(MatrixView X) {
    check_fit_input(X);
    fit_checked(X, nullptr);
}

void KMeans::fit_from_centroids(MatrixView X, const std::vector<double>& start) {
    check_fit_input(X);
    if (start.size() != static_cast<std::size_t>(n_clusters) * X.m)
        throw std::invalid_argument("fit: the initial centroids must hold n_clusters * " +
                                    std::to_string(X.m) + " values, got " +
                                    std::to_string(start.size()));
    if (!all_finite(start.data(), start.size()))
        throw std::invalid_argument("fit: the initial centroids contain NaN or infinity");
    fit_checked(X, &start);
}

void KMeans::check_fit_weights(const double* weights, std::size_t n) {
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!(weights[i] >= 0.0 && std::isfinite(weights[i])))
            throw std::invalid_argument("fit: sample weights must be finite and non-negative");
        total += weights[i];
    }
    if (!(total > 0.0) || !std::isfinite(total))
        throw std::invalid_argument("fit: the sample weights must have a finite positive sum");
}

void KMeans::fit_weighted_from(MatrixView X, const std::vector<double>& start,
                               const double* weights) {
    check_fit_weights(weights, X.n);
    struct Reset {
        const double*& slot;
        ~Reset() { slot = nullptr; }
    } reset{fit_weights_};
    fit_weights_ = weights;
    fit_from_centroids(X, start);
}

void KMeans::fit_checked(MatrixView X, const std::vector<double>* start) {
    const std::uint64_t base = seed_ ? *seed_ : random_device_seed();
    std::vector<double> C;
    if (start) {
        C = *start;
    } else {
        Engine engine = make_engine(Seed(base), 0);
        seed_centroids(X, C, engine);
    }
    IterationRecord record;
    struct Reset {
        IterationRecord*& slot;
        ~Reset() { slot = nullptr; }
    } reset{fit_record_};
    kmeans_ops::RepairDraw repair(base);
    struct ResetDraw {
        kmeans_ops::RepairDraw*& slot;
        ~ResetDraw() { slot = nullptr; }
    } reset_draw{repair_};
    repair_ = front_rules_ ? nullptr : &repair;
    fit_record_ = record_iterations_ ? &record : nullptr;
    int iterations = 0;
    switch (algorithm) {
        case KMeansAlgorithm::ELKAN:
            iterations = elkan(X, C);
            break;
        case KMeansAlgorithm::HAMERLY:
            iterations = hamerly(X, C);
            break;
        default:
            iterations = lloyd(X, C);
            break;
    }
    if (!all_finite(C.data(), C.size()))
        throw std::invalid_argument(
            "fit: centroid coordinates overflowed (the coordinates are too large)");
    centroids.swap(C);
    n_features = X.m;
    n_iter_ = iterations;
    initialized = true;
    record_ = std::move(record);
}

double KMeans::assignment_inertia(MatrixView X, const double* C, const int* labels) const {
    const std::size_t n = X.n, m = X.m;
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    // Fixed blocks of samples, each summed feature by feature (every
    // feature's values are contiguous), the block sums added in order: the
    // same value whatever the thread count.
    constexpr std::size_t kRows = 2048;
    const std::size_t blocks = (n + kRows - 1) / kRows;
    std::vector<double> partial(blocks, 0.0);
    parallel_ranges(blocks, 1, [&](std::size_t first, std::size_t last) {
        std::vector<double> acc(kRows);
        for (std::size_t b = first; b != last; ++b) {
            const std::size_t i0 = b * kRows, rows = std::min(kRows, n - i0);
            std::fill(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(rows), 0.0);
            for (std::size_t f = 0; f < m; ++f) {
                const double* col = X.column(f) + i0;
                const double* centre = C + f * k;
                for (std::size_t r = 0; r < rows; ++r) {
                    const double d = col[r] - centre[labels[i0 + r]];
                    acc[r] += d * d;
                }
            }
            double sum = 0.0;
            for (std::size_t r = 0; r < rows; ++r)
                sum += fit_weights_ ? fit_weights_[i0 + r] * acc[r] : acc[r];
            partial[b] = sum;
        }
    });
    double total = 0.0;
    for (double v : partial) total += v;
    return total;
}

void KMeans::check_query(MatrixView X, const char* operation) const {
    check_fitted(initialized, operation);
    check_feature_count(X.m, n_features);
}

std::vector<double> KMeans::predict_view(MatrixView X) {
    check_query(X, "predict");
    check_allocation(X.n, sizeof(double), "KMeans.predict output");
    std::vector<double> out(X.n, 0.0);
    if (X.n == 0) return out;
    std::vector<int> labels(X.n, -1);
    bool no_label = false;
    assign(X, centroids, labels, no_label);
    // A sample without a nearest centroid (NaN coordinates) is labelled -1.
    for (std::size_t i = 0; i < X.n; ++i) out[i] = static_cast<double>(labels[i]);
    return out;
}

std::vector<double> KMeans::transform_view(MatrixView X) {
    check_query(X, "transform");
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    const std::size_t size = checked_mul(X.n, k, "KMeans.transform output");
    check_allocation(size, sizeof(double), "KMeans.transform output");
    std::vector<double> out(size, 0.0);
    kmeans_ops::for_each_distance_block(X.data, X.n, X.m, centroids.data(), k,
                                        [&](std::size_t i0, std::size_t count, const double* dist) {
                                            for (std::size_t b = 0; b < count; ++b)
                                                for (std::size_t j = 0; j < k; ++j)
                                                    out[(i0 + b) * k + j] =
                                                        std::sqrt(dist[b * k + j]);
                                        });
    return out;
}

std::vector<double> KMeans::fit_transform_view(MatrixView X) {
    fit_view(X);
    return transform_view(X);
}

std::vector<double> KMeans::fit_predict_view(MatrixView X) {
    fit_view(X);
    return predict_view(X);
}

void KMeans::fit(const std::vector<double>& X, unsigned long n, unsigned long m) {
    fit_view(view_of(X, n, m));
}

std::vector<double> KMeans::predict(const std::vector<double>& X, unsigned long n,
                                    unsigned long m) {
    return predict_view(view_of(X, n, m));
}

std::vector<double> KMeans::transform(const std::vector<double>& X, unsigned long n,
                                      unsigned long m) {
    return transform_view(view_of(X, n, m));
}

std::vector<double> KMeans::fit_transform(const std::vector<double>& X, unsigned long n,
                                          unsigned long m) {
    return fit_transform_view(view_of(X, n, m));
}

void KMeans::initialize_centroids(const std::vector<double>& X, unsigned long n, unsigned long m) {
    const MatrixView view = view_of(X, n, m);
    check_fit_input(view);
    Engine engine = make_engine(seed_, 0);
    seed_centroids(view, centroids, engine);
}

namespace {

// The centroids a phase starts from must be k*m values.
void check_seeded(const std::vector<double>& C, int n_clusters, std::size_t m) {
    if (C.size() != static_cast<std::size_t>(n_clusters) * m)
        throw std::invalid_argument("KMeans: the centroids are not seeded for this input");
}

}  // namespace

void KMeans::run_elkan(const std::vector<double>& X, unsigned long n, unsigned long m) {
    const MatrixView view = view_of(X, n, m);
    check_fit_input(view);
    check_seeded(centroids, n_clusters, m);
    kmeans_ops::RepairDraw repair(seed_ ? *seed_ : random_device_seed());
    struct ResetDraw {
        kmeans_ops::RepairDraw*& slot;
        ~ResetDraw() { slot = nullptr; }
    } reset_draw{repair_};
    repair_ = front_rules_ ? nullptr : &repair;
    n_iter_ = elkan(view, centroids);
}

void KMeans::run_hamerly(const std::vector<double>& X, unsigned long n, unsigned long m) {
    const MatrixView view = view_of(X, n, m);
    check_fit_input(view);
    check_seeded(centroids, n_clusters, m);
    kmeans_ops::RepairDraw repair(seed_ ? *seed_ : random_device_seed());
    struct ResetDraw {
        kmeans_ops::RepairDraw*& slot;
        ~ResetDraw() { slot = nullptr; }
    } reset_draw{repair_};
    repair_ = front_rules_ ? nullptr : &repair;
    n_iter_ = hamerly(view, centroids);
}

}  // namespace quorbin
