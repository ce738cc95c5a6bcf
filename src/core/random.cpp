/*
 * Builds engines from an optional seed; the stream index matters only when one is set.
 */
#include "core/random.hpp"

namespace quorbin {

std::uint32_t random_device_seed() {
    std::random_device device;
    return device();
}

std::uint32_t derive_seed(std::uint64_t base, std::uint64_t stream) {
    // With plain stream, base 0 and stream 0 would give z = 0, which the mixing leaves at 0.
    std::uint64_t z = base + 0x9e3779b97f4a7c15ULL * (stream + 1);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return static_cast<std::uint32_t>(z ^ (z >> 32));
}

Engine make_engine(const Seed& seed, std::uint64_t stream) {
    return Engine(seed ? derive_seed(*seed, stream) : random_device_seed());
}

}  // namespace quorbin
