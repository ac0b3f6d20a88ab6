// Shows, on a terminal, how far a long conversion has come.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>

class Progress;
struct PlatformThread;

// From one second after it starts, writes "morvalin: NN%" (how far
// `progress` has come) to `out` a few
// times a second, in place, and erases it when the conversion ends. Shows
// nothing when `out` is not a terminal (null), or when the conversion ends
// within the second.
class ProgressDisplay {
public:
    ProgressDisplay(FILE* out, const Progress* progress);
    ~ProgressDisplay() { Stop(); }
    // Erases what is shown; called before any message, which may go to the
    // same terminal.
    void Stop();
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

private:
    static void Run(void* context);
    void Show();

    FILE* out_;
    const Progress* progress_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    PlatformThread* thread_ = nullptr;
};
