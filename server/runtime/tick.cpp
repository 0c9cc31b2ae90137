#include "server/runtime/tick.h"

#include <cstdlib>
#include <utility>

#include "platform/clock.h"

TickExtender::TickExtender(Source source) : source_(std::move(source)) {}

TickExtender::TickExtender() : TickExtender(&platform::TickCount32) {}

uint64_t TickExtender::Now() {
    std::lock_guard<std::mutex> hold(mutex_);
    const uint32_t value = source_();
    if (value < last_) ++high_;
    last_ = value;
    return (static_cast<uint64_t>(high_) << 32) | value;
}

namespace {

// Integration tests make the server's clock run N times faster (TESSIL3_TEST_CLOCK_RATE=N), so
// that minutes of timer-driven life pass in seconds while every period measured against this
// tick keeps its proportion to the others.
uint64_t ClockRate() {
    const char* text = std::getenv("TESSIL3_TEST_CLOCK_RATE");
    const long rate = text == nullptr ? 1 : std::strtol(text, nullptr, 10);
    return rate > 1 ? static_cast<uint64_t>(rate) : 1;
}

}  // namespace

uint64_t GetTick64() {
    static TickExtender extender;
    static const uint64_t rate = ClockRate();
    return extender.Now() * rate;
}
