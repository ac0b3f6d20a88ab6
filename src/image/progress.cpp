/*
 * Turns row counts into cost units in shared atomics, from which another thread computes the part
 * done. Relaxed ordering keeps each value whole but not the set consistent, so a poll during
 * StartProgress or EndReading may mix old and new values.
 */
#include "progress.h"

#include <atomic>

namespace {

std::atomic<uint64_t> done{0};
std::atomic<uint64_t> total{0};
std::atomic<uint64_t> pictureRows{0};
std::atomic<uint64_t> readRowCost{0};
std::atomic<uint64_t> writeRowCost{0};

}  // namespace

void StartProgress(uint64_t rows, uint64_t readCost, uint64_t writeCost) {
    pictureRows.store(rows, std::memory_order_relaxed);
    readRowCost.store(readCost, std::memory_order_relaxed);
    writeRowCost.store(writeCost, std::memory_order_relaxed);
    done.store(0, std::memory_order_relaxed);
    total.store(rows * (readCost + writeCost), std::memory_order_relaxed);
}

void AddRowsRead(uint64_t rows) {
    done.fetch_add(rows * readRowCost.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void EndReading(uint64_t rowsRead, uint64_t writeCost) {
    const uint64_t read = rowsRead * readRowCost.load(std::memory_order_relaxed);
    writeRowCost.store(writeCost, std::memory_order_relaxed);
    // Overwrites what AddRowsRead summed. With read cost 3, 4 of 10 rows read and write cost 2,
    // done is 12 and total 12 + 20 = 32, or 375 thousandths.
    done.store(read, std::memory_order_relaxed);
    total.store(read + pictureRows.load(std::memory_order_relaxed) * writeCost, std::memory_order_relaxed);
}

void AddRowsWritten(uint64_t rows) {
    done.fetch_add(rows * writeRowCost.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

unsigned ProgressPermille() {
    const uint64_t all = total.load(std::memory_order_relaxed);
    if (all == 0) return 0;
    const uint64_t part = done.load(std::memory_order_relaxed);
    // Rows counted twice can push done past total.
    if (part >= all) return 999;
    return static_cast<unsigned>(part * 1000 / all);
}
