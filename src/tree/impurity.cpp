/*
 * Both overloads, for integer counts and for summed weights, forward to one template that checks
 * the criterion, settles the empty set and picks the formula.
 */
#include "tree/impurity.hpp"

#include <stdexcept>

namespace quorbin {

namespace {

template <class W>
double impurity_of(const W* counts, int C, double N, Criterion criterion,
                   const char* unknown_message) {
    // Checked before N, so an unknown criterion throws even for an empty set, and the default
    // branch below can only mean Logloss.
    if (!Impurity::is_known(criterion)) throw std::runtime_error(unknown_message);
    // The negated test also returns 0 for a NaN total.
    if (!(N > 0.0)) return 0.0;
    auto count = [counts](int k) { return counts[k]; };
    switch (criterion) {
        case Criterion::Entropy:
            return Impurity::entropy(count, C, N);
        case Criterion::Gini:
            return Impurity::gini(count, C, N);
        default:
            return Impurity::logloss(count, C, N);
    }
}

}  // namespace

double Impurity::of_counts(const std::int32_t* counts, int C, double N, Criterion criterion,
                           const char* unknown_message) {
    return impurity_of(counts, C, N, criterion, unknown_message);
}

double Impurity::of_counts(const double* counts, int C, double N, Criterion criterion,
                           const char* unknown_message) {
    return impurity_of(counts, C, N, criterion, unknown_message);
}

}  // namespace quorbin
