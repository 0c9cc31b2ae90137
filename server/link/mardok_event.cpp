/*
 * Tracks one request per message code. Register hands out a fresh id for the frame's seq,
 * SetResult records the answer to that id, and ResetAll fails every outstanding request when a
 * connection ends. Each request lives in both maps as one shared item, so changing its id in byId_
 * retires the old id. Every method takes the mutex.
 */
#include "server/link/mardok_event.h"

#include <utility>

#include "server/runtime/tick.h"

CMardokEvent::CMardokEvent(LinkTickFn tick)
    : tick_(tick ? std::move(tick) : LinkTickFn([] { return GetTick64(); })) {}

bool CMardokEvent::Startup() {
    std::lock_guard lock(mutex_);
    nextId_ = 1;
    closed_ = false;
    return true;
}

void CMardokEvent::Shutdown() {
    std::lock_guard lock(mutex_);
    byId_.clear();
    byCode_.clear();
    closed_ = true;
}

uint32_t CMardokEvent::TakeNextId() {
    const uint32_t id = nextId_;
    // Ids run 1 .. 0xFFFFFFFE: 0 means "not registered" and seq 0 lets the transfer pick one.
    nextId_ = id >= 0xFFFFFFFEu ? 1 : id + 1;
    return id;
}

uint32_t CMardokEvent::Register(uint16_t code) {
    std::lock_guard lock(mutex_);
    // Once shut down, Register returns 1 and SetResult returns 1 without recording anything.
    if (closed_) {
        return 1;
    }
    const uint64_t now = tick_();
    auto found = byCode_.find(code);
    if (found != byCode_.end()) {
        EVENT_ITEM& item = *found->second;
        // Example: registered at tick 1000 and unanswered, the code gets 0 up to tick 31000 and a
        // new id from 31001.
        if (item.result == kOutstanding && now - item.tick <= kRetryAfterMs) {
            return 0;
        }
        // The old id is erased, so a late reply carrying it finds nothing.
        byId_.erase(item.id);
        item.id = TakeNextId();
        item.result = kOutstanding;
        item.tick = now;
        byId_[item.id] = found->second;
        return item.id;
    }
    auto item = std::make_shared<EVENT_ITEM>(EVENT_ITEM{TakeNextId(), code, kOutstanding, now});
    byId_[item->id] = item;
    byCode_[code] = item;
    return item->id;
}

int CMardokEvent::SetResult(uint32_t id, int32_t value) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return 1;
    }
    auto found = byId_.find(id);
    if (found == byId_.end()) {
        return 0;
    }
    EVENT_ITEM& item = *found->second;
    // A value sticks only while the request is outstanding; setting kOutstanding itself just
    // renews the tick, as Dispatch does for paged replies.
    if (item.result == kOutstanding) {
        item.result = value;
        item.tick = tick_();
    }
    return 1;
}

void CMardokEvent::ResetAll() {
    std::lock_guard lock(mutex_);
    const uint64_t now = tick_();
    for (auto& [id, item] : byId_) {
        if (item->result == kOutstanding) {
            item->result = kFailed;
            item->tick = now;
        }
    }
}

std::optional<uint64_t> CMardokEvent::OldestOutstandingAfter(uint64_t tick) const {
    std::lock_guard lock(mutex_);
    std::optional<uint64_t> oldest;
    for (const auto& [id, item] : byId_) {
        // Strictly after the given tick, so requests registered at that very tick are ignored.
        if (item->result == kOutstanding && item->tick > tick && (!oldest || item->tick < *oldest))
            oldest = item->tick;
    }
    return oldest;
}

bool CMardokEvent::ResultOf(uint32_t id, int32_t* result) const {
    std::lock_guard lock(mutex_);
    auto found = byId_.find(id);
    if (found == byId_.end()) {
        return false;
    }
    *result = found->second->result;
    return true;
}

void CMardokEvent::SetNextIdForTests(uint32_t next) {
    std::lock_guard lock(mutex_);
    nextId_ = next;
}
