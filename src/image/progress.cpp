#include "progress.h"

#include <atomic>

namespace {

std::atomic<uint64_t> done{0};
std::atomic<uint64_t> total{0};

}  // namespace

void StartProgress(uint64_t rows) {
    done.store(0, std::memory_order_relaxed);
    total.store(2 * rows, std::memory_order_relaxed);
}

void AddProgress(uint64_t rows) { done.fetch_add(rows, std::memory_order_relaxed); }

unsigned ProgressPermille() {
    const uint64_t all = total.load(std::memory_order_relaxed);
    if (all == 0) return 0;
    const uint64_t part = done.load(std::memory_order_relaxed);
    if (part >= all) return 999;
    return static_cast<unsigned>(part * 1000 / all);
}
