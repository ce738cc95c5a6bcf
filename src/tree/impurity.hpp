#pragma once
// Impurity of a vector of class counts under the three criteria of the tree.
// p_k = c_k * (1 / N) with the reciprocal formed once; natural logarithms.
//   Entropy: -sum p_k ln p_k over p_k > 0
//   Gini:     1 - sum p_k^2
//   Logloss: -sum ln p_k over c_k > 0 (not weighted by p_k)
// Terms are accumulated in increasing k with fused multiply-adds.
#include <cmath>
#include <cstdint>

namespace quorbin {

enum class Criterion : int { Entropy = 0, Gini = 1, Logloss = 2 };

class Impurity {
public:
    // Counts are read through count(k), so callers can pass a table row or
    // a difference of two rows without materialising it.
    template <class Count>
    static double entropy(Count count, int C, double N) {
        const double inv = 1.0 / N;
        double acc = 0.0;
        for (int k = 0; k < C; ++k) {
            const double p = static_cast<double>(count(k)) * inv;
            if (p > 0.0) acc = std::fma(-p, std::log(p), acc);
        }
        return acc;
    }

    template <class Count>
    static double gini(Count count, int C, double N) {
        const double inv = 1.0 / N;
        double acc = 0.0;
        for (int k = 0; k < C; ++k) {
            const double p = static_cast<double>(count(k)) * inv;
            acc = std::fma(p, p, acc);
        }
        return 1.0 - acc;
    }

    template <class Count>
    static double logloss(Count count, int C, double N) {
        const double inv = 1.0 / N;
        double acc = 0.0;
        for (int k = 0; k < C; ++k) {
            const auto c = count(k);
            if (c > 0) acc -= std::log(static_cast<double>(c) * inv);
        }
        return acc;
    }

    // True for the three known criteria.
    static bool is_known(Criterion criterion) {
        const int v = static_cast<int>(criterion);
        return v >= 0 && v <= 2;
    }

    // Impurity of counts[0..C) with total N. An empty set (N = 0) is pure and
    // has impurity 0. Throws std::runtime_error `unknown_message` for a
    // criterion outside the three.
    static double of_counts(const std::int32_t* counts, int C, double N, Criterion criterion,
                            const char* unknown_message = "Unknown criterion");
    // The same for summed sample weights.
    static double of_counts(const double* counts, int C, double N, Criterion criterion,
                            const char* unknown_message = "Unknown criterion");
};

}  // namespace quorbin
