#pragma once
// Nearest-point queries over a small set of points (the k-means centroids).
// A median-split k-d tree with cycling split axes (J. L. Bentley,
// "Multidimensional binary search trees used for associative searching",
// Communications of the ACM 18(9), 1975): every point sits in exactly one
// node, the search goes depth first, near side first, and skips a far side
// whose splitting plane is no nearer than the best point found so far
// (J. H. Friedman, J. L. Bentley, R. A. Finkel, "An algorithm for finding
// best matches in logarithmic expected time", ACM Transactions on
// Mathematical Software 3(3), 1977).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace quorbin {

struct KdNode {
    const double* point = nullptr;  // dim coordinates inside the caller's block
    int index = 0;                  // row of the point in the caller's block
    int axis = 0;                   // coordinate compared at this node
    std::unique_ptr<KdNode> left;   // points placed before the median
    std::unique_ptr<KdNode> right;  // points placed after the median
};

class KdTree {
public:
    // points: row-major block of count rows of dim coordinates. The tree keeps
    // pointers into it, so the block must outlive the tree unchanged. Throws
    // std::invalid_argument when the block is too short or when count > 0 and
    // dim == 0 (points without coordinates cannot be split).
    KdTree(const std::vector<double>& points, std::size_t count, std::size_t dim);

    // Row index of the point nearest to query (dim contiguous doubles), with
    // its squared distance in best_distance. Of equally near points the
    // lowest row wins. An empty tree returns -1 and leaves best_distance at the
    // largest finite double.
    int nearest(const double* query, double& best_distance) const;

    // Nearest points of up to `width` queries at once (a packet; width 16 or
    // 64): query b's coordinate f at x[f*ld + b], for every b < width (lanes
    // past count are read but not reported); label[b] receives what
    // nearest() returns for query b, except that of equally near points
    // another one may win. The packet descends the tree together, each node
    // taking the side that is near for most of its queries first, and a
    // query leaves a subtree whose splitting plane is no nearer than its best
    // point. Distances are ranked by inner products; a query whose nearest
    // point that ranking leaves open (a tie within its rounding margin) is
    // answered by nearest().
    void nearest_packet(const double* x, std::size_t ld, std::size_t count, std::size_t width,
                        int* label) const;

    // Row of the leaf that a query reaches by always taking the near side
    // (its coordinate f at x[f*ld]); queries that share a leaf lie in one
    // cell of the tree's partition. -1 for an empty tree.
    int leaf(const double* x, std::size_t ld) const;

    std::size_t dimension() const { return dim; }

private:
    using Entry = std::pair<int, const double*>;

    template <std::size_t V>
    struct Packet;
    // The nodes in depth-first order for the packet search: children as
    // positions in that order (-1 for none).
    struct FlatNode {
        double split;  // point[axis]
        int index;
        int axis;
        int left;
        int right;
    };

    std::unique_ptr<KdNode> build(Entry* first, Entry* last, std::size_t depth);
    void search(const KdNode* node, const double* query, double& best, int& result) const;
    int flatten(const KdNode* node);
    template <std::size_t V>
    void visit(int node, Packet<V>& packet, std::uint64_t mask) const;
    template <std::size_t V>
    void search_packet(const double* x, std::size_t ld, std::size_t count, int* label) const;
    // The packet's answers: a query whose best point the ranking settles
    // gets its row, any other one what nearest() returns.
    void settle_packet(const double* x, std::size_t ld, std::size_t count, const double* best,
                       const double* second, const double* margin, const double* found,
                       int* label) const;

    std::unique_ptr<KdNode> root;
    std::size_t dim;
    std::vector<FlatNode> flat;
    std::vector<double> scaled;  // -2 times the point of flat node t at t*dim
    std::vector<double> norms;   // squared norm of the point of flat node t
    double reach = 0.0;          // largest norm (NaN when out of range)
};

}  // namespace quorbin
