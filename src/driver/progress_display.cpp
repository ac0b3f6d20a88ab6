/*
 * Runs a thread that sleeps on a condition variable between redraws of one line, so that Stop can
 * wake it at once, then wait until it has blanked the line and ended.
 */
#include "progress_display.h"

#include <chrono>
#include <cstring>

#include "platform.h"
#include "progress.h"

namespace {

constexpr auto kQuietFor = std::chrono::seconds(1);
constexpr auto kEvery = std::chrono::milliseconds(250);

}  // namespace

ProgressDisplay::ProgressDisplay(FILE* out, const Progress* progress) : out_(out), progress_(progress) {
    if (out_ != nullptr) thread_ = StartThread(Run, this);
}

void ProgressDisplay::Stop() {
    if (thread_ == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex: otherwise the thread could test the flag, miss the notification and
        // sleep out its whole interval.
        stopping_ = true;
    }
    stop_.notify_one();
    JoinThread(thread_);
    // A later Stop, such as the destructor's, then returns at once instead of joining twice.
    thread_ = nullptr;
}

void ProgressDisplay::Run(void* context) { static_cast<ProgressDisplay*>(context)->Show(); }

void ProgressDisplay::Show() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stop_.wait_for(lock, kQuietFor, [this] { return stopping_; })) return;
    char line[32] = "";
    do {
        const unsigned percent = progress_->Permille() / 10;
        // Permille stays below 1000, so this shows at most 99%.
        std::snprintf(line, sizeof line, "\rmorvalin: %u%%", percent);
        std::fputs(line, out_);
        std::fflush(out_);
    } while (!stop_.wait_for(lock, kEvery, [this] { return stopping_; }));
    // The line is blanked and the cursor put back where it was.
    std::fprintf(out_, "\r%*s\r", static_cast<int>(std::strlen(line)), "");
    std::fflush(out_);
}
