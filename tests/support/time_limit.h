// Test support: the one way a test waits for something. A wait polls for
// its event and gives up only after a generous limit, which bounds a test
// that fails and never decides one that passes. VORN_TEST_TIME_SCALE (a
// number, default 1) stretches every limit for a loaded or instrumented
// machine: VORN_TEST_TIME_SCALE=4 for a sanitizer build on a busy box.
//
// scope_guard runs its clean-up when the test leaves the scope, also
// through a failed ASSERT, so whatever a test started is stopped.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>

namespace test_support {

using namespace std::chrono_literals;

// The factor from VORN_TEST_TIME_SCALE: at least 1 (a limit never
// shrinks), at most 100; anything unreadable counts as 1.
inline double time_scale()
{
    static const double scale = [] {
        const char* text = std::getenv("VORN_TEST_TIME_SCALE");
        if (!text || !*text)
            return 1.0;
        char* end = nullptr;
        double v = std::strtod(text, &end);
        if (end == text || *end != '\0' || !(v >= 1.0))
            return 1.0;
        return v > 100.0 ? 100.0 : v;
    }();
    return scale;
}

// A limit as the test wrote it, stretched by the scale.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit)
{
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(limit.count()) * time_scale()));
}

// The limit of a wait that names none: long enough for a loaded machine
// to start a process, link it and have it answer.
inline constexpr std::chrono::milliseconds wait_limit = 30s;

// Polls cond every 10 ms until it holds or the (scaled) limit passes.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = wait_limit)
{
    auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return cond();
        std::this_thread::sleep_for(10ms);
    }
}

// Runs a clean-up when it goes out of scope; dismiss() cancels it.
class scope_guard {
public:
    explicit scope_guard(std::function<void()> cleanup) : cleanup_(std::move(cleanup)) {}
    ~scope_guard()
    {
        if (cleanup_)
            cleanup_();
    }
    scope_guard(const scope_guard&) = delete;
    scope_guard& operator=(const scope_guard&) = delete;

    void dismiss() { cleanup_ = nullptr; }

private:
    std::function<void()> cleanup_;
};

} // namespace test_support
