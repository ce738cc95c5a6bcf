// Forms the normal equations of [X | 1] for problems read from stdin, so that
// the Python tests can compare them with NumPy's products.
//
// Input (binary, native byte order), repeated until end of input:
//   n m (two 64-bit unsigned integers), X (n*m doubles, feature-major),
//   y (n doubles).
// Output per problem: 'G' followed by the (m+1) x (m+1) matrix (column-major,
// lower triangle, upper part zero) and the m+1 values of r, as doubles; or
// 'E' followed by a 64-bit length and the message of the exception thrown.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/matrix_view.hpp"
#include "linear/normal_equations.hpp"

namespace {

bool read(void* dst, std::size_t bytes) {
    return std::fread(dst, 1, bytes, stdin) == bytes;
}

void write(const void* src, std::size_t bytes) {
    std::fwrite(src, 1, bytes, stdout);
}

}  // namespace

int main() {
    std::uint64_t size[2];
    while (read(size, sizeof size)) {
        const std::size_t n = size[0], m = size[1];
        std::vector<double> X(n * m), y(n);
        if (!read(X.data(), X.size() * sizeof(double)) || !read(y.data(), n * sizeof(double)))
            return 2;
        std::vector<double> G, r;
        try {
            quorbin::bias_augmented_normal_equations(quorbin::MatrixView(X.data(), n, m), y.data(),
                                                     G, r);
        } catch (const std::exception& e) {
            const std::string text = e.what();
            const std::uint64_t length = text.size();
            write("E", 1);
            write(&length, sizeof length);
            write(text.data(), text.size());
            continue;
        }
        write("G", 1);
        write(G.data(), G.size() * sizeof(double));
        write(r.data(), r.size() * sizeof(double));
    }
    return 0;
}
