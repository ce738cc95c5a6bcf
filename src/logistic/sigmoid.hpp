#pragma once
#include <cmath>

namespace quorbin {

// The logistic function 1 / (1 + e^-z), in this plain form everywhere (the
// objective, its Hessian weights and the predicted probabilities), so that
// they agree to the last bit.
inline double sigmoid(double z) {
    return 1.0 / (1.0 + std::exp(-z));
}

}  // namespace quorbin
