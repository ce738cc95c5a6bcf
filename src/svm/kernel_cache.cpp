/*
 * Implements two least-recently-used stores of kernel rows: one keeps whole rows of doubles in
 * equal slots, the other keeps float prefixes of varying length charged against a shared budget.
 * Both thread their recency list through indices, with kNone marking either end, so a hit relinks
 * a row without moving its data. On a miss they evict from the old end before asking the row
 * function or the kernel source for values. The second store also follows position swaps,
 * exchanging row owners first and then the entries inside the cached rows.
 */
#include "svm/kernel_cache.hpp"

#include <algorithm>
#include <utility>

namespace quorbin {

// The inner max avoids dividing by zero when n is 0, and capacity stops at n rows because more
// could never be filled. With n = 1000 and a budget of 1,000,000 bytes, a row takes 8000 bytes and
// 125 rows fit.
KernelCache::KernelCache(std::size_t n, std::size_t budget_bytes, RowFunction compute)
    : n_(n),
      capacity_(std::min(
          std::max<std::size_t>(2, budget_bytes / (std::max<std::size_t>(n, 1) * sizeof(double))),
          std::max<std::size_t>(n, 2))),
      compute_(std::move(compute)),
      slot_of_row_(n, kNone) {}

void KernelCache::unlink(std::size_t slot) {
    const std::size_t p = prev_[slot], q = next_[slot];
    if (p != kNone)
        next_[p] = q;
    else
        head_ = q;
    if (q != kNone)
        prev_[q] = p;
    else
        tail_ = p;
    prev_[slot] = next_[slot] = kNone;
}

void KernelCache::push_front(std::size_t slot) {
    prev_[slot] = kNone;
    next_[slot] = head_;
    if (head_ != kNone) prev_[head_] = slot;
    head_ = slot;
    if (tail_ == kNone) tail_ = slot;
}

const double* KernelCache::row(std::size_t i) {
    std::size_t slot = slot_of_row_[i];
    if (slot != kNone) {
        if (slot != head_) {
            unlink(slot);
            push_front(slot);
        }
        return slots_[slot].get();
    }
    if (slots_.size() < capacity_) {
        // The slot vectors grow together, so the new slot already has link entries when push_front
        // writes them.
        slot = slots_.size();
        slots_.emplace_back(new double[n_]);
        row_of_slot_.push_back(i);
        prev_.push_back(kNone);
        next_.push_back(kNone);
    } else {
        // The least recently used row gives up its slot. The row returned by
        // the previous call is the most recent one, so it is never the one
        // dropped (the capacity is at least two).
        slot = tail_;
        unlink(slot);
        slot_of_row_[row_of_slot_[slot]] = kNone;
        row_of_slot_[slot] = i;
    }
    compute_(i, slots_[slot].get());
    ++computed_;
    slot_of_row_[i] = slot;
    push_front(slot);
    return slots_[slot].get();
}

}  // namespace quorbin

#include <cstdlib>
#include <new>

namespace quorbin {

PositionRowCache::PositionRowCache(KernelSource& source, std::size_t budget_bytes)
    : source_(source),
      heads_(source.size()),
      capacity_(
          std::max(budget_bytes / sizeof(float), 2 * std::max<std::size_t>(source.size(), 1))),
      free_(capacity_) {}

// Row buffers come from realloc, so they must be released with free, not delete.
PositionRowCache::~PositionRowCache() {
    for (Head& h : heads_) std::free(h.data);
}

void PositionRowCache::unlink(std::size_t i) {
    Head& h = heads_[i];
    if (h.prev != kNone)
        heads_[h.prev].next = h.next;
    else
        first_ = h.next;
    if (h.next != kNone)
        heads_[h.next].prev = h.prev;
    else
        last_ = h.prev;
    h.prev = h.next = kNone;
}

void PositionRowCache::link_back(std::size_t i) {
    Head& h = heads_[i];
    h.prev = last_;
    h.next = kNone;
    if (last_ != kNone)
        heads_[last_].next = i;
    else
        first_ = i;
    last_ = i;
}

void PositionRowCache::drop(std::size_t i) {
    Head& h = heads_[i];
    unlink(i);
    std::free(h.data);
    h.data = nullptr;
    free_ += h.len;
    h.len = 0;
}

const float* PositionRowCache::row(std::size_t i, std::size_t len) {
    Head& h = heads_[i];
    // Taking row i off the list first keeps the eviction loop from dropping the row being
    // extended.
    if (h.len > 0) unlink(i);
    if (h.len < len) {
        // Only the missing tail is charged and filled: growing from 100 to 160 entries needs 60
        // more floats. For len up to n, the two-row minimum lets the loop stop before it reaches
        // the previously returned row, which is last in the list.
        const std::size_t more = len - h.len;
        while (free_ < more && first_ != kNone) drop(first_);
        auto* grown = static_cast<float*>(std::realloc(h.data, len * sizeof(float)));
        if (!grown) {
            // A failed realloc leaves the old block intact, so the shorter row goes back on the
            // list and stays usable.
            if (h.len > 0) link_back(i);
            throw std::bad_alloc();
        }
        h.data = grown;
        free_ = free_ >= more ? free_ - more : 0;
        source_.fill(i, h.len, len, h.data + h.len);
        h.len = len;
    }
    link_back(i);
    return h.data;
}

// Links name positions, so both rows leave the list before the exchange and rejoin as the most
// recent.
void PositionRowCache::swap_heads(std::size_t i, std::size_t j) {
    const bool li = heads_[i].len > 0, lj = heads_[j].len > 0;
    if (li) unlink(i);
    if (lj) unlink(j);
    std::swap(heads_[i].data, heads_[j].data);
    std::swap(heads_[i].len, heads_[j].len);
    if (heads_[i].len > 0) link_back(i);
    if (heads_[j].len > 0) link_back(j);
}

void PositionRowCache::swap_index(std::size_t i, std::size_t j) {
    if (i == j) return;
    swap_indices({{i, j}});
}

void PositionRowCache::swap_indices(const std::vector<std::pair<std::size_t, std::size_t>>& swaps) {
    // The rows trade their owners first (pointer moves only); then every
    // cached row, wherever it now lives, has its entries permuted by the
    // whole sequence while it sits in cache. A row that holds the smaller
    // position of a pair but not the larger cannot follow the swap and is
    // given up.
    for (const auto& s : swaps)
        if (s.first != s.second) swap_heads(s.first, s.second);
    for (std::size_t k = first_; k != kNone;) {
        // Saved first because drop resets the links of k.
        const std::size_t next = heads_[k].next;
        Head& h = heads_[k];
        for (const auto& s : swaps) {
            const std::size_t a = std::min(s.first, s.second), b = std::max(s.first, s.second);
            // For a swap of 2 and 7, a row of length 2 is untouched, one of length 8 exchanges the
            // entries, and one of length 5 is dropped.
            if (h.len <= a || a == b) continue;
            if (h.len > b) {
                std::swap(h.data[a], h.data[b]);
            } else {
                drop(k);
                break;
            }
        }
        k = next;
    }
}

}  // namespace quorbin
