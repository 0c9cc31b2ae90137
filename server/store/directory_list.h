// DirectoryList: one kind's records (computers or groups) in order of last change, the live and
// removed lookups by id, and the kind's change-serial counter. It owns the records; the caller
// holds the kind's lock around every call.
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

template <class Record>
class DirectoryList {
public:
    // The last serial handed out before the counter starts again at 1.
    static constexpr uint32_t kLastSerial = 0xFFFFFFF0;

    // firstSerial is 1 in service; tests start close to the wrap.
    explicit DirectoryList(uint32_t firstSerial = 1) : counter_(firstSerial) {}

    // Drops every record. The counter goes on, so serials that readers hold keep their meaning.
    void Clear() {
        live_.clear();
        removed_.clear();
        records_.clear();
    }

    Record* Live(uint32_t id) { return Lookup(live_, id); }
    Record* Removed(uint32_t id) { return Lookup(removed_, id); }

    // Appends a live record under an id not held yet, dated `now` with a new serial.
    void AppendLive(Record record, uint64_t now) {
        record.removed = 0;
        const auto position = records_.insert(records_.end(), std::move(record));
        live_.emplace(position->id, position);
        Changed(position, now);
    }

    // A live record that changed, or a tombstone coming back: it becomes live and moves to the end.
    void MarkChanged(uint32_t id, uint64_t now) {
        auto found = live_.find(id);
        if (found == live_.end()) {
            const auto removed = removed_.find(id);
            if (removed == removed_.end()) return;
            found = live_.emplace(id, removed->second).first;
            removed_.erase(removed);
        }
        found->second->removed = 0;
        Move(found->second, now);
    }

    // Every live record for which drop(record) holds becomes a tombstone, in list order.
    template <class Predicate>
    void RemoveLiveIf(Predicate drop, uint64_t now) {
        std::vector<Position> dropped;
        for (auto position = records_.begin(); position != records_.end(); ++position) {
            if (position->removed == 0 && drop(*position)) dropped.push_back(position);
        }
        for (const Position position : dropped) {
            live_.erase(position->id);
            removed_.emplace(position->id, position);
            position->removed = 1;
            Move(position, now);
        }
    }

    // Frees the tombstones changed more than maxAgeMs before now.
    void PurgeRemoved(uint64_t now, uint64_t maxAgeMs) {
        for (auto found = removed_.begin(); found != removed_.end();) {
            if (now - found->second->changedTick > maxAgeMs) {
                records_.erase(found->second);
                found = removed_.erase(found);
            } else {
                ++found;
            }
        }
    }

    // Live records and tombstones, oldest change first.
    const std::list<Record>& Records() const { return records_; }
    std::list<Record>& Records() { return records_; }
    uint32_t Counter() const { return counter_; }

private:
    using Position = typename std::list<Record>::iterator;

    static Record* Lookup(std::unordered_map<uint32_t, Position>& map, uint32_t id) {
        const auto found = map.find(id);
        return found == map.end() ? nullptr : &*found->second;
    }

    void Move(Position position, uint64_t now) {
        records_.splice(records_.end(), records_, position);
        Changed(position, now);
    }

    // The record is already at the end of the list, so a renumbering gives it the highest serial.
    void Changed(Position position, uint64_t now) {
        position->changedTick = now;
        position->serial = counter_++;
        if (counter_ > kLastSerial) Renumber();
    }

    // Readers that hold a serial from before see one above the counter and read everything again.
    void Renumber() {
        counter_ = 1;
        for (Record& record : records_)
            record.serial = counter_++;
    }

    std::list<Record> records_;
    std::unordered_map<uint32_t, Position> live_;
    std::unordered_map<uint32_t, Position> removed_;
    uint32_t counter_;
};
