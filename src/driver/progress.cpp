/*
 * Counts work in cost units so that one fraction spans both passes: Start sets the costs the adds
 * multiply by, and EndReading recomputes the total before the written rows are added.
 */
#include "progress.h"

void Progress::Start(uint64_t rows, uint64_t readCost, uint64_t writeCost) {
    pictureRows_.store(rows, std::memory_order_relaxed);
    readRowCost_.store(readCost, std::memory_order_relaxed);
    writeRowCost_.store(writeCost, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    total_.store(rows * (readCost + writeCost), std::memory_order_relaxed);
}

void Progress::AddRowsRead(uint64_t rows) {
    done_.fetch_add(rows * readRowCost_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void Progress::EndReading(uint64_t rowsRead, uint64_t writeCost) {
    // With 100 rows at costs 2 and 3 the total starts at 500; if reading stops after 40, done is
    // 80 and the total 80 + 300 = 380.
    const uint64_t read = rowsRead * readRowCost_.load(std::memory_order_relaxed);
    writeRowCost_.store(writeCost, std::memory_order_relaxed);
    done_.store(read, std::memory_order_relaxed);
    total_.store(read + pictureRows_.load(std::memory_order_relaxed) * writeCost, std::memory_order_relaxed);
}

void Progress::AddRowsWritten(uint64_t rows) {
    done_.fetch_add(rows * writeRowCost_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

unsigned Progress::Permille() const {
    const uint64_t all = total_.load(std::memory_order_relaxed);
    if (all == 0) return 0;
    const uint64_t part = done_.load(std::memory_order_relaxed);
    // The two loads are not one snapshot, so done can pass the total.
    if (part >= all) return 999;
    return static_cast<unsigned>(part * 1000 / all);
}
