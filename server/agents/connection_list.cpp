#include "server/agents/connection_list.h"

#include <cstring>
#include <utility>

#include "platform/clock.h"
#include "server/runtime/tick.h"

ConnectionList::ConnectionList(TickFn tick, DateFn date, uint32_t firstSerial)
    : tick_(tick ? std::move(tick) : TickFn([] { return GetTick64(); })),
      date_(date ? std::move(date) : DateFn(platform::OleDateNow)),
      counter_(firstSerial) {}

void ConnectionList::Record(uint32_t ip, uint32_t result, uint32_t detail, uint32_t location) {
    std::lock_guard lock(mutex_);
    auto found = byIp_.find(ip);
    if (found == byIp_.end()) {
        CONNECT_ITEM item;
        item.ip = ip;
        found = byIp_.emplace(ip, records_.insert(records_.end(), item)).first;
    }
    const Position position = found->second;
    position->result = result;
    position->detail = detail;
    position->location = location;
    position->tick = tick_();
    position->time = date_();
    position->removed = 0;
    Touch(position);
    PurgeLocked();
}

// Moves the record to the end with the next serial. Readers that hold a serial from before a
// renumbering see one above the counter and read everything again.
void ConnectionList::Touch(Position position) {
    records_.splice(records_.end(), records_, position);
    position->serial = counter_++;
    if (counter_ >= kSerialLimit) {
        counter_ = 1;
        for (CONNECT_ITEM& record : records_)
            record.serial = counter_++;
    }
}

void ConnectionList::Purge() {
    std::lock_guard lock(mutex_);
    PurgeLocked();
}

// Only the records present when the walk starts are visited: a record reported as removed now
// stays until a later purge, so that the console can learn of its removal before it goes.
void ConnectionList::PurgeLocked() {
    const uint64_t now = tick_();
    for (size_t left = records_.size(); left > 0; --left) {
        const Position oldest = records_.begin();
        if (now - oldest->tick < kLifetimeMs) break;
        if (oldest->removed != 0) {
            byIp_.erase(oldest->ip);
            records_.erase(oldest);
        } else {
            oldest->removed = 1;
            Touch(oldest);
        }
    }
}

std::vector<uint8_t> ConnectionList::ReadSince(uint32_t since) const {
    std::lock_guard lock(mutex_);
    const bool everything = since > counter_;
    std::vector<uint8_t> out;
    for (const CONNECT_ITEM& record : records_) {
        if (!everything && record.serial <= since) continue;
        const uint32_t fields[6] = {record.serial, record.removed, record.ip,
                                    record.result, record.detail,  record.location};
        const size_t at = out.size();
        out.resize(at + kConsoleRecordSize);
        std::memcpy(out.data() + at, fields, sizeof fields);
        std::memcpy(out.data() + at + sizeof fields, &record.time, sizeof record.time);
    }
    return out;
}

void ConnectionList::Clear() {
    std::lock_guard lock(mutex_);
    byIp_.clear();
    records_.clear();
}

std::vector<CONNECT_ITEM> ConnectionList::Snapshot() const {
    std::lock_guard lock(mutex_);
    return {records_.begin(), records_.end()};
}

uint32_t ConnectionList::Counter() const {
    std::lock_guard lock(mutex_);
    return counter_;
}
