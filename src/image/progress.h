// How far a conversion has come, for a display of progress: the picture's
// rows read and its rows written, each counted once. The reader and the
// writer add to it as they go; whoever shows it reads it from another
// thread.
#pragma once

#include <cstdint>

// Starts the count for a picture of `rows` rows (read once, written once).
void StartProgress(uint64_t rows);

// `rows` more rows read or written.
void AddProgress(uint64_t rows);

// The part done, in thousandths: 0 before anything is known, at most 999
// until the count is complete (a picture written twice stays below it).
unsigned ProgressPermille();
