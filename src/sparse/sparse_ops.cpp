/*
 * Computes products, sums and norms of a compressed sparse matrix in either row or column layout.
 * Which index is the major one decides the method: when each slot owns its part of the output,
 * slots can run in parallel directly; when slots share output rows, the work is either serial or
 * split into fixed blocks with partial sums added in order. The block split depends on sizes and
 * entry counts, not on threads, which keeps rounding reproducible. Some functions overwrite their
 * output and the row-range products add to it, so callers must know which they use.
 */
#include "sparse/sparse_ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "core/parallel.hpp"
#include "core/validation.hpp"

namespace quorbin {
namespace sparse {

namespace {

using std::size_t;

// out[a, :] = sum over slot a's entries of value * B[minor, :] for every major
// slot a: the product when the major index is the output's row.
void gather(const CompressedView& X, const double* B, size_t k, double* out) {
    const size_t majors = X.majors();
    // Each slot writes only its own row of out, so ranges need no partial sums and the split
    // cannot change the result.
    parallel_ranges(majors, 64, [&](size_t first, size_t last) {
        for (size_t a = first; a != last; ++a) {
            double* o = out + a * k;
            // Clearing here gives an empty slot a zero row, and out may arrive uninitialised.
            std::fill(o, o + k, 0.0);
            for (size_t p = X.begin(a), e = X.end(a); p != e; ++p) {
                const double v = X.values[p];
                // B is stored row by row with k values per row, so the minor index picks a
                // contiguous row.
                const double* b = B + static_cast<size_t>(X.minor[p]) * k;
                for (size_t c = 0; c < k; ++c) o[c] += v * b[c];
            }
        }
    });
}

// Major slots per block of a scatter: blocks are fixed by the matrix alone,
// so the partial sums and their order do not depend on the thread count.
constexpr size_t kScatterEntries = size_t{1} << 16;
// The cap is reached at 16 * 65536 = 1048576 entries.
constexpr size_t kScatterBlocks = 16;

// out[minor, :] += value * R[a, :] over every entry of every slot a: the
// product when the minor index is the output's row. Fixed blocks of slots
// each add into their own partial, and the partials are added in block order.
void scatter(const CompressedView& X, const double* R, size_t k, double* out) {
    const size_t majors = X.majors(), minors = X.minors();
    const size_t total = minors * k;
    // Done before the early return, so a matrix without slots still yields a zero product.
    std::fill(out, out + total, 0.0);
    if (majors == 0) return;
    const size_t entries = X.entries();
    // Integer division: 200000 entries give 3 blocks, and fewer than 131072 give a single one.
    size_t blocks = std::min(kScatterBlocks, std::max<size_t>(1, entries / kScatterEntries));
    // Each partial is as large as the output: keep them to about 256 MiB.
    const size_t limit = std::max<size_t>(1, (size_t{32} << 20) / std::max<size_t>(total, 1));
    // The limit counts doubles: 32 * 2^20 of them take 256 MiB. An output of 10000000 values
    // allows 3 blocks, and one above 33554432 values leaves a single block, which needs no
    // partials.
    blocks = std::min(blocks, limit);
    const auto slot_block = [&](size_t b, size_t& first, size_t& last) {
        // Each block ends where the next begins, so no slot is lost or counted twice. Ten slots in
        // 3 blocks split as 0-3, 3-6 and 6-10, the end being exclusive.
        first = majors * b / blocks;
        last = majors * (b + 1) / blocks;
    };
    // Adds without clearing, so its target must already hold zeros.
    const auto run = [&](size_t first, size_t last, double* o) {
        for (size_t a = first; a != last; ++a) {
            const double* r = R + a * k;
            for (size_t p = X.begin(a), e = X.end(a); p != e; ++p) {
                const double v = X.values[p];
                double* d = o + static_cast<size_t>(X.minor[p]) * k;
                for (size_t c = 0; c < k; ++c) d[c] += v * r[c];
            }
        }
    };
    if (blocks == 1) {
        run(0, majors, out);
        return;
    }
    // Checked before the same product sizes the vector below.
    check_allocation(checked_mul(blocks - 1, total, "sparse product partials"), sizeof(double),
                     "sparse product partials");
    // One partial fewer than blocks, because block 0 adds straight into out.
    std::vector<double> partial((blocks - 1) * total, 0.0);
    parallel_ranges(blocks, 1, [&](size_t b0, size_t b1) {
        for (size_t b = b0; b != b1; ++b) {
            size_t first, last;
            slot_block(b, first, last);
            run(first, last, b == 0 ? out : partial.data() + (b - 1) * total);
        }
    });
    // Floating-point addition depends on order, so the partials are added serially, by block
    // number and not by completion.
    for (size_t b = 1; b < blocks; ++b) {
        const double* src = partial.data() + (b - 1) * total;
        for (size_t i = 0; i < total; ++i) out[i] += src[i];
    }
}

}  // namespace

// Converts between CSR and CSC with a counting sort: count the entries per new slot, turn the
// counts into starts, then place each entry. The matrix itself is unchanged, so n and m are kept
// and only the layout flag flips. The cost is linear in entries plus slots.
CompressedMatrix other_layout(const CompressedView& X) {
    const size_t majors = X.majors(), minors = X.minors(), entries = X.entries();
    CompressedMatrix T;
    T.n = X.n;
    T.m = X.m;
    T.by_rows = !X.by_rows;
    T.starts.assign(minors + 1, 0);
    // Counts go one place up so that the running sum turns them into starts. Minor indices 0, 2, 2
    // with three new slots give 0, 1, 0, 2 and then 0, 1, 1, 3.
    for (size_t p = 0; p < entries; ++p) ++T.starts[static_cast<size_t>(X.minor[p]) + 1];
    for (size_t b = 0; b < minors; ++b) T.starts[b + 1] += T.starts[b];
    T.values.resize(entries);
    T.minor.resize(entries);
    // A separate write cursor per new slot, since advancing T.starts itself would destroy the
    // result.
    std::vector<std::int64_t> next(T.starts.begin(), T.starts.end() - 1);
    // Slots visited in order: each new slot's entries come in ascending minor
    // order.
    for (size_t a = 0; a < majors; ++a) {
        for (size_t p = X.begin(a), e = X.end(a); p != e; ++p) {
            const auto q = static_cast<size_t>(next[static_cast<size_t>(X.minor[p])]++);
            T.values[q] = X.values[p];
            T.minor[q] = static_cast<std::int32_t>(a);
        }
    }
    return T;
}

void check_finite(const CompressedView& X) {
    // Only stored entries are examined; the implicit zeros are finite anyway. The qualified name
    // is needed because this function hides the one in the enclosing namespace.
    quorbin::check_finite(X.values, X.entries());
}

// Overwrites out (n by k, row by row) with X B, where B is m by k. In CSR a slot is an output row
// and gather fits; in CSC many slots add to the same output row, so scatter is used.
void times_dense(const CompressedView& X, const double* B, size_t k, double* out) {
    if (X.by_rows)
        gather(X, B, k, out);
    else
        scatter(X, B, k, out);
}

// Overwrites out (m by k) with X^T R, where R is n by k. Transposing swaps the roles of the
// indices, and so the two kernels.
void transpose_times_dense(const CompressedView& X, const double* R, size_t k, double* out) {
    if (X.by_rows)
        scatter(X, R, k, out);
    else
        gather(X, R, k, out);
}

// Adds the product of rows first to last - 1 with B to out. Unlike times_dense, B and out are
// stored column by column with strides ldb and ldo, and out must be initialised by the caller.
void rows_times_dense(const CompressedView& X, size_t first, size_t last, const double* B, size_t k,
                      size_t ldb, double* out, size_t ldo) {
    // The loops run until i equals last, so a reversed range would not stop where intended and has
    // to be refused.
    if (!X.by_rows || first > last || last > X.n)
        throw std::invalid_argument("rows_times_dense: needs a CSR matrix and a range of its rows");
    for (size_t i = first; i != last; ++i) {
        // Output rows count from the start of the range: with first = 5, row 7 lands in row 2 of
        // out.
        const size_t r = i - first;
        for (size_t c = 0; c < k; ++c) {
            const double* b = B + c * ldb;
            double s = 0.0;
            for (size_t p = X.begin(i), e = X.end(i); p != e; ++p)
                s += X.values[p] * b[static_cast<size_t>(X.minor[p])];
            out[c * ldo + r] += s;
        }
    }
}

// Adds the transposed product of a row range to out, column by column. R is indexed from the start
// of the range, while out spans the full set of m features, so calls on different ranges can
// accumulate into one out.
void rows_transpose_times_dense(const CompressedView& X, size_t first, size_t last, const double* R,
                                size_t k, size_t ldr, double* out, size_t ldo) {
    if (!X.by_rows || first > last || last > X.n)
        throw std::invalid_argument(
            "rows_transpose_times_dense: needs a CSR matrix and a range of its rows");
    for (size_t c = 0; c < k; ++c) {
        const double* r = R + c * ldr;
        double* o = out + c * ldo;
        for (size_t i = first; i != last; ++i) {
            const double v = r[i - first];
            // Saves walking the row; it also means an infinite or NaN entry adds nothing where its
            // multiplier is zero.
            if (v == 0.0) continue;
            for (size_t p = X.begin(i), e = X.end(i); p != e; ++p)
                o[static_cast<size_t>(X.minor[p])] += v * X.values[p];
        }
    }
}

// Overwrites out with the rows first to first + count - 1 of X B, stored row by row as in
// times_dense. It runs serially within the call.
void row_tile_times_dense(const CompressedView& X, const double* B, size_t k, size_t first,
                          size_t count, double* out) {
    if (!X.by_rows) throw std::invalid_argument("row_tile_times_dense: needs the CSR layout");
    // Testing first beforehand keeps X.n - first from wrapping, and the subtraction avoids an
    // overflow that first + count could have.
    if (first > X.n || count > X.n - first)
        throw std::invalid_argument("row_tile_times_dense: rows outside the matrix");
    for (size_t r = 0; r < count; ++r) {
        double* o = out + r * k;
        std::fill(o, o + k, 0.0);
        const size_t a = first + r;
        for (size_t p = X.begin(a), e = X.end(a); p != e; ++p) {
            const double v = X.values[p];
            const double* b = B + static_cast<size_t>(X.minor[p]) * k;
            for (size_t c = 0; c < k; ++c) o[c] += v * b[c];
        }
    }
}

// Fills out[f * groups + g] with the weighted sum of feature f over the rows in group g. Rows
// whose group number is negative or not below groups are left out, and a null w counts each row
// once. With 3 groups, feature 2 and group 1 share cell 7.
void grouped_row_sums(const CompressedView& X, const int* group, const double* w, size_t groups,
                      double* out) {
    const size_t m = X.m;
    const size_t total = checked_mul(m, groups, "grouped sums");
    std::fill(out, out + total, 0.0);
    if (X.n == 0 || m == 0) return;
    const auto in_range = [&](size_t i) {
        const int g = group[i];
        return g >= 0 && static_cast<size_t>(g) < groups;
    };
    if (!X.by_rows) {
        // Each column's sums are its own: columns in parallel, each in entry
        // order.
        parallel_ranges(m, 16, [&](size_t first, size_t last) {
            for (size_t f = first; f != last; ++f) {
                double* o = out + f * groups;
                for (size_t p = X.begin(f), e = X.end(f); p != e; ++p) {
                    const auto i = static_cast<size_t>(X.minor[p]);
                    // The minor index is a row here, so membership has to be tested per entry; the
                    // row layout tests it once per row.
                    if (!in_range(i)) continue;
                    o[group[i]] += (w ? w[i] : 1.0) * X.values[p];
                }
            }
        });
        return;
    }
    // Rows: fixed blocks each add into their own partial (as `scatter` does),
    // the partials added in block order.
    const size_t entries = X.entries();
    size_t blocks = std::min(kScatterBlocks, std::max<size_t>(1, entries / kScatterEntries));
    blocks = std::min(blocks, std::max<size_t>(1, (size_t{32} << 20) / total));
    const auto run = [&](size_t first, size_t last, double* o) {
        for (size_t i = first; i != last; ++i) {
            if (!in_range(i)) continue;
            const double wi = w ? w[i] : 1.0;
            const auto g = static_cast<size_t>(group[i]);
            for (size_t p = X.begin(i), e = X.end(i); p != e; ++p)
                o[static_cast<size_t>(X.minor[p]) * groups + g] += wi * X.values[p];
        }
    };
    if (blocks == 1) {
        run(0, X.n, out);
        return;
    }
    check_allocation(checked_mul(blocks - 1, total, "grouped sums partials"), sizeof(double),
                     "grouped sums partials");
    // Block 0 writes to out, which was cleared above; the other blocks need zeroed partials
    // because run only adds.
    std::vector<double> partial((blocks - 1) * total, 0.0);
    parallel_ranges(blocks, 1, [&](size_t b0, size_t b1) {
        for (size_t b = b0; b != b1; ++b)
            run(X.n * b / blocks, X.n * (b + 1) / blocks,
                b == 0 ? out : partial.data() + (b - 1) * total);
    });
    for (size_t b = 1; b < blocks; ++b) {
        const double* src = partial.data() + (b - 1) * total;
        for (size_t i = 0; i < total; ++i) out[i] += src[i];
    }
}

// Sums each feature over the samples, with weight 1 when w is null. A column without entries keeps
// the sum 0.
std::vector<double> column_sums(const CompressedView& X, const double* w) {
    std::vector<double> sums(X.m, 0.0);
    if (X.by_rows) {
        // Serial, because different rows add to the same columns.
        for (size_t i = 0; i < X.n; ++i) {
            const double wi = w ? w[i] : 1.0;
            for (size_t p = X.begin(i), e = X.end(i); p != e; ++p)
                sums[static_cast<size_t>(X.minor[p])] += wi * X.values[p];
        }
    } else {
        // Here a column is one slot, so each sum has a single writer.
        parallel_ranges(X.m, 64, [&](size_t first, size_t last) {
            for (size_t j = first; j != last; ++j) {
                double s = 0.0;
                for (size_t p = X.begin(j), e = X.end(j); p != e; ++p)
                    s += (w ? w[static_cast<size_t>(X.minor[p])] : 1.0) * X.values[p];
                sums[j] = s;
            }
        });
    }
    return sums;
}

// Squared 2-norm of each row; rows without entries give 0. No root is taken.
std::vector<double> row_norms_squared(const CompressedView& X) {
    std::vector<double> norms(X.n, 0.0);
    if (X.by_rows) {
        parallel_ranges(X.n, 256, [&](size_t first, size_t last) {
            for (size_t i = first; i != last; ++i) {
                double s = 0.0;
                for (size_t p = X.begin(i), e = X.end(i); p != e; ++p)
                    s += X.values[p] * X.values[p];
                norms[i] = s;
            }
        });
    } else {
        // The entries of one row are spread over many columns, so this layout accumulates serially
        // into shared totals.
        for (size_t j = 0; j < X.m; ++j)
            for (size_t p = X.begin(j), e = X.end(j); p != e; ++p)
                norms[static_cast<size_t>(X.minor[p])] += X.values[p] * X.values[p];
    }
    return norms;
}

// Returns the m by m matrix X^T diag(w) X, with w taken as ones when null. Both layouts are
// needed: the columns find the rows that feature j occurs in, and the rows give the features it
// meets there.
std::vector<double> weighted_gram(const CompressedView& rows, const CompressedView& cols,
                                  const double* w) {
    // Only layout flags and shapes are compared; that both views hold the same entries is up to
    // the caller.
    if (!rows.by_rows || cols.by_rows || rows.n != cols.n || rows.m != cols.m)
        throw std::invalid_argument("weighted_gram: needs the CSR and CSC layouts of one matrix");
    const size_t m = rows.m;
    check_allocation(checked_mul(m, m, "Gram matrix"), sizeof(double), "sparse Gram matrix");
    std::vector<double> G(m * m, 0.0);
    // Column j of G is X^T (w .* x_j): every entry (i, v) of column j adds
    // w_i v times row i of X. Columns are independent, each summed in one
    // fixed order.
    parallel_ranges(m, 4, [&](size_t first, size_t last) {
        for (size_t j = first; j != last; ++j) {
            // Both triangles are computed in full, so each range writes only its own columns. A
            // row (2, 3) with weight 0.5 adds 2 and 3 to column 0, then 3 and 4.5 to column 1.
            double* g = G.data() + j * m;
            for (size_t p = cols.begin(j), e = cols.end(j); p != e; ++p) {
                const auto i = static_cast<size_t>(cols.minor[p]);
                const double s = (w ? w[i] : 1.0) * cols.values[p];
                // A zero weight or a stored zero skips the whole pass over row i.
                if (s == 0.0) continue;
                for (size_t q = rows.begin(i), f = rows.end(i); q != f; ++q)
                    g[static_cast<size_t>(rows.minor[q])] += s * rows.values[q];
            }
        }
    });
    return G;
}

}  // namespace sparse
}  // namespace quorbin
