// The 64-bit millisecond tick that timers and time-outs compare against. It is widened from the
// 32-bit tick, which wraps every 49.7 days; the widening only sees a wrap when it is read at least
// once per wrap period, which the timer thread guarantees by reading it every 100 ms.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

class TickExtender {
public:
    using Source = std::function<uint32_t()>;

    // The source is injectable so that the wrap can be exercised without waiting 49.7 days.
    explicit TickExtender(Source source);
    TickExtender();

    // Milliseconds since system start: a value lower than the last one read means the 32-bit source
    // has wrapped, which moves the high word on.
    uint64_t Now();

private:
    std::mutex mutex_;
    Source source_;
    uint32_t last_ = 0;
    uint32_t high_ = 0;
};

// Milliseconds since system start, from one process-wide extender (running faster only when a
// test asks for it through the environment).
uint64_t GetTick64();
