#include "server/runtime/tick.h"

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

uint64_t GetTick64() {
    static TickExtender extender;
    return extender.Now();
}
