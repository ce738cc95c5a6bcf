#include "tree/histogram_split.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/parallel.hpp"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace quorbin {

namespace {

constexpr double kLargest = std::numeric_limits<double>::max();
constexpr CandidateImpurity kNoCandidate{kLargest, -1};

// Below this many (bin, class) cells the candidate scan runs serially: the
// scan is then cheaper than handing chunks to the scheduler.
constexpr std::size_t kParallelCells = std::size_t{1} << 15;
// Largest (bin, class) table kept for the dense histogram (16 MiB).
constexpr std::size_t kDenseCells = std::size_t{1} << 22;
// A node with fewer than max_bins / kSparseRatio samples sorts them by bin
// and visits the occupied bins only; above that, clearing and scanning the
// whole table costs less than the sort.
constexpr std::size_t kSparseRatio = 16;
// Cells per chunk of the parallel scan.
constexpr std::size_t kChunkCells = 4096;

// Weighted impurity of the split with class counts `left` (total n_left) on
// the left and totals - left (total n_total - n_left) on the right.
template <Criterion K, class W>
inline double weighted(const W* left, const W* totals, int C, W n_left, W n_total) {
    const W n_right = n_total - n_left;
    auto lc = [left](int k) { return left[k]; };
    auto rc = [left, totals](int k) { return totals[k] - left[k]; };
    double il, ir;
    if (K == Criterion::Entropy) {
        il = Impurity::entropy(lc, C, n_left);
        ir = Impurity::entropy(rc, C, n_right);
    } else if (K == Criterion::Gini) {
        il = Impurity::gini(lc, C, n_left);
        ir = Impurity::gini(rc, C, n_right);
    } else {
        il = Impurity::logloss(lc, C, n_left);
        ir = Impurity::logloss(rc, C, n_right);
    }
    return std::fma(static_cast<double>(n_left), il, static_cast<double>(n_right) * ir) /
           static_cast<double>(n_total);
}

// Calls f with the criterion as a compile-time constant.
template <class F>
inline auto with_criterion(Criterion c, F&& f) {
    switch (c) {
        case Criterion::Entropy:
            return f(std::integral_constant<Criterion, Criterion::Entropy>{});
        case Criterion::Gini:
            return f(std::integral_constant<Criterion, Criterion::Gini>{});
        case Criterion::Logloss:
            return f(std::integral_constant<Criterion, Criterion::Logloss>{});
    }
    throw std::runtime_error("Unknown criterion in impurity calculation");
}

// Bin of x for a range starting at lo, with r the reciprocal of the bin
// width. Written so that a value at (or numerically past) the top of the
// range, and a NaN from an overflowing range, land in the last bin or in bin
// 0 instead of past the table. Monotone in x: a larger value never lands in
// a lower bin.
inline std::int32_t bin_of(double x, double lo, double r, int max_bins) {
    const double t = (x - lo) * r;
    return t < static_cast<double>(max_bins) && t >= 0.0 ? static_cast<std::int32_t>(t)
                                                         : (t >= 0.0 ? max_bins - 1 : 0);
}

}  // namespace

template <class W>
BasicHistogramSplitSearch<W>::BasicHistogramSplitSearch(int max_bins_arg, int n_classes,
                                                        Criterion criterion_arg)
    : max_bins(max_bins_arg), C(n_classes), criterion(criterion_arg) {
    if (max_bins < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    if (max_bins == 0) throw std::invalid_argument("max_bins must be at least 1");
    if (!Impurity::is_known(criterion))
        throw std::runtime_error("Unknown criterion in impurity calculation");
    left.resize(static_cast<std::size_t>(C));
}

template <class W>
CandidateImpurity BasicHistogramSplitSearch<W>::scan_serial(const W* totals, W n_total,
                                                            std::int32_t last) {
    constexpr bool kCounts = std::is_same<W, std::int32_t>::value;
#if defined(__AVX2__)
    if (kCounts && criterion == Criterion::Gini) return scan_serial_gini(totals, n_total);
#endif
    // Counted samples stop where every sample is on the left; weighted ones
    // at the highest occupied bin, which is the same place without relying
    // on the rounding of the running sum.
    const int end = kCounts ? max_bins - 1 : std::min(max_bins - 1, static_cast<int>(last));
    return with_criterion(criterion, [&](auto k) {
        constexpr Criterion K = decltype(k)::value;
        CandidateImpurity best = kNoCandidate;
        W* l = left.data();
        std::fill(l, l + C, W(0));
        W n_left = 0;
        for (int b = 0; b < end; ++b) {
            const W* row = hist.data() + static_cast<std::size_t>(b) * C;
            W nb = 0;
            for (int c = 0; c < C; ++c) {
                l[c] += row[c];
                nb += row[c];
            }
            // An empty bin repeats the previous boundary's score exactly, which
            // cannot beat it under the strict comparison.
            if (nb == 0) continue;
            n_left += nb;
            if (kCounts && n_left == n_total) break;  // every later boundary is skipped too
            const double w = weighted<K>(l, totals, C, n_left, n_total);
            if (w < best.impurity) best = {w, b};
        }
        return best;
    });
}

#if defined(__AVX2__)
// The serial scan under Gini, four boundaries at a time: the occupied bins'
// cumulative counts are listed first (the boundaries the serial scan scores,
// in the same order), then scored side by side, then the lowest score is
// taken, the first of equal ones. Each lane computes what weighted<Gini>
// computes, operation for operation: the two reciprocals, the squares of
// the class shares summed by multiply-adds in class order, and the weighted
// sum divided by the total.
template <class W>
CandidateImpurity BasicHistogramSplitSearch<W>::scan_serial_gini(const W* totals_arg,
                                                                 W n_total_arg) {
    // Only the counted form takes this path (scan_serial sends the weighted
    // one to the generic loop).
    if constexpr (!std::is_same<W, std::int32_t>::value) {
        (void)totals_arg;
        (void)n_total_arg;
        return kNoCandidate;
    } else {
        const std::int32_t* totals = totals_arg;
        const std::int32_t n_total = n_total_arg;
        constexpr std::size_t kWidth = 4;
        const std::size_t classes = static_cast<std::size_t>(C);
        const std::size_t slots = static_cast<std::size_t>(max_bins) + kWidth;
        if (candidate_bin.size() < slots) {
            candidate_bin.resize(slots);
            candidate_n.resize(slots);
            candidate_score.resize(slots);
        }
        if (candidate_left.size() < slots * classes) candidate_left.resize(slots * classes);
        // Every bin's boundary is written, and kept (the count advanced) when
        // the serial scan would score it: an empty bin repeats the previous
        // boundary's score exactly, which cannot beat it under the strict
        // comparison, and once every sample is on the left no boundary is
        // scored (every later bin is empty too).
        std::int32_t* cb = candidate_bin.data();
        std::int32_t* cn = candidate_n.data();
        std::int32_t* cl = candidate_left.data();
        const std::int32_t* h = hist.data();
        const int boundaries = max_bins - 1;
        std::int32_t n_left = 0;
        std::size_t count = 0;
        if (classes == 2) {
            std::int32_t l0 = 0, l1 = 0;
            for (int b = 0; b < boundaries; ++b) {
                const std::int32_t r0 = h[2 * b], r1 = h[2 * b + 1], nb = r0 + r1;
                l0 += r0;
                l1 += r1;
                n_left += nb;
                cb[count] = b;
                cn[count] = n_left;
                cl[count] = l0;
                cl[slots + count] = l1;
                count += (nb != 0) & (n_left != n_total);
            }
        } else {
            std::int32_t* l = left.data();
            std::fill(l, l + C, 0);
            for (int b = 0; b < boundaries; ++b) {
                const std::int32_t* row = h + static_cast<std::size_t>(b) * classes;
                std::int32_t nb = 0;
                for (std::size_t c = 0; c < classes; ++c) {
                    l[c] += row[c];
                    nb += row[c];
                    cl[c * slots + count] = l[c];
                }
                n_left += nb;
                cb[count] = b;
                cn[count] = n_left;
                count += (nb != 0) & (n_left != n_total);
            }
        }
        if (count == 0) return kNoCandidate;
        // The last group padded with a boundary of one sample on the left, whose
        // score is finite and ignored.
        for (std::size_t j = count; j % kWidth != 0; ++j) {
            candidate_n[j] = 1;
            for (std::size_t c = 0; c < classes; ++c) candidate_left[c * slots + j] = 0;
        }
        const __m256d one = _mm256_set1_pd(1.0);
        const __m256d total = _mm256_set1_pd(static_cast<double>(n_total));
        const __m128i all = _mm_set1_epi32(n_total);
        for (std::size_t j = 0; j < count; j += kWidth) {
            const __m128i nl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&candidate_n[j]));
            const __m256d left_n = _mm256_cvtepi32_pd(nl);
            const __m256d right_n = _mm256_cvtepi32_pd(_mm_sub_epi32(all, nl));
            const __m256d inv_left = _mm256_div_pd(one, left_n);
            const __m256d inv_right = _mm256_div_pd(one, right_n);
            __m256d sum_left = _mm256_setzero_pd(), sum_right = _mm256_setzero_pd();
            for (std::size_t c = 0; c < classes; ++c) {
                const __m128i lc = _mm_loadu_si128(
                    reinterpret_cast<const __m128i*>(&candidate_left[c * slots + j]));
                const __m128i rc = _mm_sub_epi32(_mm_set1_epi32(totals[c]), lc);
                const __m256d pl = _mm256_mul_pd(_mm256_cvtepi32_pd(lc), inv_left);
                const __m256d pr = _mm256_mul_pd(_mm256_cvtepi32_pd(rc), inv_right);
                sum_left = _mm256_fmadd_pd(pl, pl, sum_left);
                sum_right = _mm256_fmadd_pd(pr, pr, sum_right);
            }
            const __m256d gini_left = _mm256_sub_pd(one, sum_left);
            const __m256d gini_right = _mm256_sub_pd(one, sum_right);
            const __m256d w =
                _mm256_fmadd_pd(left_n, gini_left, _mm256_mul_pd(right_n, gini_right));
            _mm256_storeu_pd(&candidate_score[j], _mm256_div_pd(w, total));
        }
        CandidateImpurity best = kNoCandidate;
        for (std::size_t j = 0; j < count; ++j)
            if (candidate_score[j] < best.impurity) best = {candidate_score[j], candidate_bin[j]};
        return best;
    }
}
#endif

template <class W>
CandidateImpurity BasicHistogramSplitSearch<W>::scan_parallel(const W* totals, W n_total) {
    // Cumulative class counts of the occupied bins only, in bin order: an
    // empty bin would repeat the score of the bin before it.
    std::sort(occupied.begin(), occupied.end());
    const std::size_t o = occupied.size();
    const std::size_t cells = o * static_cast<std::size_t>(C);
    if (cumulative.size() < cells) cumulative.resize(cells);
    if (cumulative_n.size() < o) cumulative_n.resize(o);
    W running_n = 0;
    for (std::size_t j = 0; j < o; ++j) {
        const std::size_t b = static_cast<std::size_t>(occupied[j]);
        const W* row = hist.data() + b * C;
        W* cum = cumulative.data() + j * C;
        if (j == 0) {
            std::copy(row, row + C, cum);
        } else {
            const W* prev = cum - C;
            for (int c = 0; c < C; ++c) cum[c] = prev[c] + row[c];
        }
        running_n += bin_count[b];
        cumulative_n[j] = running_n;
    }
    const W* cum = cumulative.data();
    const W* cum_n = cumulative_n.data();
    const std::int32_t* bin_of_entry = occupied.data();
    // Weighted samples: the highest occupied bin is not a boundary (every
    // sample would be on the left), whatever the rounding of the sums.
    const std::int32_t last_boundary = std::is_same<W, std::int32_t>::value || o == 0
                                           ? max_bins - 2
                                           : std::min(max_bins - 2, occupied[o - 1] - 1);
    const int classes = C;
    const std::size_t grain = std::max<std::size_t>(1, kChunkCells / static_cast<std::size_t>(C));
    // Within a chunk the first of equal scores is kept, and a join keeps the
    // lower chunk's candidate on a tie: the winner is the lowest of the best
    // bins however the range was divided, the same as the serial scan, so a
    // fit does not depend on thread scheduling.
    return with_criterion(criterion, [&](auto k) {
        constexpr Criterion K = decltype(k)::value;
        return parallel_sum(
            o, grain, kNoCandidate,
            [=](std::size_t begin, std::size_t end, CandidateImpurity best) {
                for (std::size_t j = begin; j != end; ++j) {
                    const std::int32_t b = bin_of_entry[j];
                    const W n_left = cum_n[j];
                    if (b > last_boundary || n_left == n_total) continue;
                    const double w =
                        weighted<K>(cum + j * classes, totals, classes, n_left, n_total);
                    if (w < best.impurity) best = {w, b};
                }
                return best;
            },
            [](const CandidateImpurity& lo, const CandidateImpurity& hi) {
                return hi.impurity < lo.impurity ? hi : lo;
            });
    });
}

template <class W>
CandidateImpurity BasicHistogramSplitSearch<W>::scan_sparse(const std::int32_t* labels,
                                                            const W* weights, const W* totals,
                                                            std::size_t count, W n_total,
                                                            const SplitRule* rule) {
    constexpr bool kCounts = std::is_same<W, std::int32_t>::value;
    // Few samples over many bins: visit only the occupied bins, in increasing
    // order, which scores exactly the boundaries the dense scan scores.
    keyed.resize(count);
    for (std::size_t k = 0; k < count; ++k)
        keyed[k] = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(codes[k])) << 32) |
                   static_cast<std::uint64_t>(k);
    std::sort(keyed.begin(), keyed.end());
    return with_criterion(criterion, [&](auto kc) {
        constexpr Criterion K = decltype(kc)::value;
        CandidateImpurity best = kNoCandidate;
        std::fill(left.begin(), left.end(), W(0));
        W n_left = 0;
        std::size_t k = 0;
        while (k < count) {
            const std::int32_t b = static_cast<std::int32_t>(keyed[k] >> 32);
            if (b + 1 >= max_bins) break;  // the last bin is not a boundary
            W added = 0;
            for (; k < count && static_cast<std::int32_t>(keyed[k] >> 32) == b; ++k) {
                const std::size_t j = keyed[k] & 0xffffffffu;
                const std::int32_t l = labels[j];
                if (l >= 0) {
                    left[static_cast<std::size_t>(l)] += weights[j];
                    added += weights[j];
                }
            }
            if (added == 0) continue;
            // Weighted samples: the highest occupied bin is no boundary.
            if (!kCounts && k == count) break;
            n_left += added;
            if (kCounts && n_left == n_total) break;
            if (rule && !rule->accepts(left.data(), totals, n_left, n_total)) continue;
            const double w = weighted<K>(left.data(), totals, C, n_left, n_total);
            if (w < best.impurity) best = {w, b};
        }
        return best;
    });
}

template <class W>
void BasicHistogramSplitSearch<W>::gather(const double* column, const std::int32_t* idx,
                                          std::size_t count, double& lo_out, double& hi_out) {
    if (values.size() < count) values.resize(count);
    if (codes.size() < count) codes.resize(count);
    double lo = kLargest, hi = -kLargest;
    // The gather is the search's bottleneck: deep in a tree the node's
    // samples lie far apart in the column, so their loads are requested
    // well ahead of use.
    constexpr std::size_t kAhead = 16;
    const std::size_t ahead = count > kAhead ? count - kAhead : 0;
    std::size_t g = 0;
    for (; g < ahead; ++g) {
        __builtin_prefetch(column + idx[g + kAhead]);
        const double x = column[idx[g]];
        values[g] = x;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    for (; g < count; ++g) {
        const double x = column[idx[g]];
        values[g] = x;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    lo_out = lo;
    hi_out = hi;
}

template <class W>
SplitResult BasicHistogramSplitSearch<W>::search(const double* column, const std::int32_t* idx,
                                                 const std::int32_t* labels, const W* weights,
                                                 const W* totals, std::size_t count, W n_total,
                                                 const SplitRule* rule) {
    constexpr bool kCounts = std::is_same<W, std::int32_t>::value;
    const std::size_t all = kCounts ? static_cast<std::size_t>(n_total) : 0;
    if (count == 0) return {0.0, -1, 0, 0, 0.0, 0.0, 0.0};
    double lo, hi;
    gather(column, idx, count, lo, hi);
    if (!(lo < hi)) return {0.0, -1, all, count, 0.0, lo, hi};
    if (rule && !rule->active()) rule = nullptr;

    const double width = (hi - lo) / static_cast<double>(max_bins);
    const double r = 1.0 / width;
    // Every later step reads the bins from this one table, so the bins that
    // are scored and the bins that later fix the threshold cannot differ.
    const int bins_count = max_bins;
    std::int32_t last = 0;
    for (std::size_t k = 0; k < count; ++k) {
        codes[k] = bin_of(values[k], lo, r, bins_count);
        last = std::max(last, codes[k]);
    }
    const std::size_t bins = static_cast<std::size_t>(max_bins);
    const std::size_t cells = bins * static_cast<std::size_t>(C);

    CandidateImpurity best = kNoCandidate;
    if (max_bins > 1) {
        // Weighted samples take the serial scan or the sparse one.
        if (rule || count * kSparseRatio < bins || cells > kDenseCells ||
            (!kCounts && cells >= kParallelCells)) {
            // Few samples over many bins, or a table too large to keep: only
            // the occupied bins are visited. A rule is checked there too, at
            // each boundary in turn.
            best = scan_sparse(labels, weights, totals, count, n_total, rule);
        } else if (cells < kParallelCells) {
            // A small table is cleared and filled whole.
            if (hist.size() < cells) hist.resize(cells);
            std::fill_n(hist.begin(), cells, W(0));
            W* h = hist.data();
            const std::int32_t* code = codes.data();
            const std::size_t classes = static_cast<std::size_t>(C);
            for (std::size_t k = 0; k < count; ++k) {
                const std::int32_t l = labels[k];
                if (l >= 0) h[static_cast<std::size_t>(code[k]) * classes + l] += weights[k];
            }
            best = scan_serial(totals, n_total, last);
        } else {
            // A large table is zeroed once; after each search only the rows
            // that were filled are cleared again.
            if (hist.size() < cells) hist.assign(cells, 0);
            if (bin_count.size() < bins) bin_count.assign(bins, 0);
            occupied.clear();
            for (std::size_t k = 0; k < count; ++k) {
                const std::int32_t l = labels[k];
                if (l < 0) continue;
                const std::size_t b = static_cast<std::size_t>(codes[k]);
                hist[b * C + static_cast<std::size_t>(l)] += weights[k];
                if (bin_count[b] == 0) occupied.push_back(static_cast<std::int32_t>(b));
                bin_count[b] += weights[k];
            }
            best = scan_parallel(totals, n_total);
            for (std::int32_t b : occupied) {
                std::fill_n(hist.begin() + static_cast<std::ptrdiff_t>(b) * C, C, 0);
                bin_count[static_cast<std::size_t>(b)] = 0;
            }
        }
    }
    if (best.bin_index < 0) return {0.0, -1, all, count, 0.0, lo, hi};
    return result_at(best.bin_index, best.impurity, weights, count, lo, hi);
}

template <class W>
SplitResult BasicHistogramSplitSearch<W>::search_at(const double* column, const std::int32_t* idx,
                                                    const std::int32_t* labels, const W* weights,
                                                    const W* totals, std::size_t count, W n_total,
                                                    double u, const SplitRule* rule) {
    constexpr bool kCounts = std::is_same<W, std::int32_t>::value;
    const std::size_t all = kCounts ? static_cast<std::size_t>(n_total) : 0;
    if (count == 0) return {0.0, -1, 0, 0, 0.0, 0.0, 0.0};
    double lo, hi;
    gather(column, idx, count, lo, hi);
    if (!(lo < hi) || max_bins < 2) return {0.0, -1, all, count, 0.0, lo, hi};
    const double r = 1.0 / ((hi - lo) / static_cast<double>(max_bins));
    for (std::size_t k = 0; k < count; ++k) codes[k] = bin_of(values[k], lo, r, max_bins);
    // The drawn value's nearest inner edge e (1 .. max_bins-1): bins 0 .. e-1
    // go left. The least value is in bin 0 and the largest in the last bin,
    // so both sides hold a sample.
    const double edge = std::nearbyint(std::min(std::max(u, 0.0), 1.0) * max_bins);
    const std::int32_t b = static_cast<std::int32_t>(
                               std::min(std::max(edge, 1.0), static_cast<double>(max_bins - 1))) -
                           1;
    std::fill(left.begin(), left.end(), W(0));
    W n_left = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const std::int32_t l = labels[k];
        if (l >= 0 && codes[k] <= b) {
            left[static_cast<std::size_t>(l)] += weights[k];
            n_left += weights[k];
        }
    }
    bool counted_on_both_sides = n_left > W(0) && n_left < n_total;
    if (!kCounts && counted_on_both_sides) {
        // Weighted sums may round: a side is empty when no counted sample is
        // on it.
        bool right = false;
        for (std::size_t k = 0; k < count && !right; ++k) right = labels[k] >= 0 && codes[k] > b;
        counted_on_both_sides = right;
    }
    if (!counted_on_both_sides ||
        (rule && rule->active() && !rule->accepts(left.data(), totals, n_left, n_total)))
        return {0.0, -1, all, count, 0.0, lo, hi};
    const double impurity = with_criterion(criterion, [&](auto k) {
        constexpr Criterion K = decltype(k)::value;
        return weighted<K>(left.data(), totals, C, n_left, n_total);
    });
    return result_at(b, impurity, weights, count, lo, hi);
}

template <class W>
SplitResult BasicHistogramSplitSearch<W>::result_at(std::int32_t b, double impurity,
                                                    const W* weights, std::size_t count, double lo,
                                                    double hi) const {
    constexpr bool kCounts = std::is_same<W, std::int32_t>::value;
    // Samples on the left of the boundary, whatever their labels.
    std::size_t distinct_left = 0;
    for (std::size_t k = 0; k < count; ++k) distinct_left += codes[k] <= b;
    if (!kCounts) {
        double weight_left = 0.0;
        for (std::size_t k = 0; k < count; ++k) weight_left += codes[k] <= b ? weights[k] : 0.0;
        return {impurity, b, 0, distinct_left, weight_left, lo, hi};
    }
    std::int32_t n_left = 0;
    for (std::size_t k = 0; k < count; ++k) n_left += codes[k] <= b ? weights[k] : 0;
    return {impurity, b, static_cast<std::size_t>(n_left), distinct_left, 0.0, lo, hi};
}

template <class W>
double BasicHistogramSplitSearch<W>::threshold(std::size_t count, const SplitResult& r) const {
    if (r.bin < 0) return r.constant() ? r.lo : std::fma(r.hi - r.lo, 0.5, r.lo);
    // Bins are monotone in the value, so every value of bins 0..b lies
    // strictly below every value of the bins above.
    double below = -kLargest, above = kLargest;
    for (std::size_t k = 0; k < count; ++k) {
        const double x = kept_values[k];
        const bool on_left = kept_codes[k] <= r.bin;
        below = std::max(below, on_left ? x : -kLargest);
        above = std::min(above, on_left ? kLargest : x);
    }
    const double t = below + (above - below) * 0.5;
    // Adjacent doubles (or an overflowing difference): the lower one.
    return t >= below && t < above ? t : below;
}

template class BasicHistogramSplitSearch<std::int32_t>;
template class BasicHistogramSplitSearch<double>;

}  // namespace quorbin
