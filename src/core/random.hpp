#pragma once
// One seeding policy for every random draw of the library. An estimator
// holds an optional seed: unseeded, each use draws a fresh seed from the
// system's random device (not reproducible, the classic behaviour); seeded,
// every stream (a k-means restart, a tree, a node's feature draw) is
// derived from the seed and the stream's index, so results depend only on
// the seed and never on thread scheduling.
#include <cstdint>
#include <optional>
#include <random>

namespace quorbin {

using Engine = std::mt19937;
using Seed = std::optional<std::uint64_t>;

// A seed from the system's non-deterministic source.
std::uint32_t random_device_seed();

// A well-mixed 32-bit seed for stream `stream` of `base` (SplitMix64
// finaliser), so nearby bases and indices give unrelated streams.
std::uint32_t derive_seed(std::uint64_t base, std::uint64_t stream);

// The engine for stream `stream`: derived from `seed` when set, else from
// the random device.
Engine make_engine(const Seed& seed, std::uint64_t stream = 0);

}  // namespace quorbin
