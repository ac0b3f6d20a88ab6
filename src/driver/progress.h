// How far a conversion has come, for a display of progress. A picture is
// read (its values counted) and then written, and the two passes cost
// different amounts a row: each row adds what its pass costs, so that the
// part done tracks the time spent. The two passes add to it as they go (the
// second as it hands the writer its rows); the display reads it from
// another thread.
#pragma once

#include <atomic>
#include <cstdint>

class Progress {
public:
    // Starts the count for a picture of `rows` rows, each to be read at
    // `readCost` and then written at `writeCost` (in any one unit).
    void Start(uint64_t rows, uint64_t readCost, uint64_t writeCost);

    // `rows` more rows read.
    void AddRowsRead(uint64_t rows);

    // Reading ended after `rowsRead` rows (a count that stops early reads
    // no more), and each row is to be written at `writeCost`: the rows not
    // read cost nothing, and the whole is what remains to write.
    void EndReading(uint64_t rowsRead, uint64_t writeCost);

    // `rows` more rows written.
    void AddRowsWritten(uint64_t rows);

    // The part done, in thousandths: 0 before anything is known, at most
    // 999 until the count is complete (a picture written twice stays below
    // it).
    unsigned Permille() const;

private:
    std::atomic<uint64_t> done_{0};
    std::atomic<uint64_t> total_{0};
    std::atomic<uint64_t> pictureRows_{0};
    std::atomic<uint64_t> readRowCost_{0};
    std::atomic<uint64_t> writeRowCost_{0};
};
