#include "svm/kernel_cache.hpp"

#include <algorithm>
#include <utility>

namespace quorbin {

KernelCache::KernelCache(std::size_t n, std::size_t budget_bytes, RowFunction compute)
    : n_(n),
      capacity_(std::min(std::max<std::size_t>(2, budget_bytes / (std::max<std::size_t>(n, 1) *
                                                                   sizeof(double))),
                         std::max<std::size_t>(n, 2))),
      compute_(std::move(compute)),
      slot_of_row_(n, kNone) {}

void KernelCache::unlink(std::size_t slot) {
    const std::size_t p = prev_[slot], q = next_[slot];
    if (p != kNone) next_[p] = q; else head_ = q;
    if (q != kNone) prev_[q] = p; else tail_ = p;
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
