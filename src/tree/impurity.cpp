#include "tree/impurity.hpp"

#include <stdexcept>

namespace quorbin {

double Impurity::of_counts(const std::int32_t* counts, int C, double N, Criterion criterion,
                           const char* unknown_message) {
    if (!is_known(criterion)) throw std::runtime_error(unknown_message);
    if (!(N > 0.0)) return 0.0;
    auto count = [counts](int k) { return counts[k]; };
    switch (criterion) {
        case Criterion::Entropy:
            return entropy(count, C, N);
        case Criterion::Gini:
            return gini(count, C, N);
        default:
            return logloss(count, C, N);
    }
}

}  // namespace quorbin
