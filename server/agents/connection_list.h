// ConnectionList: one record per agent address of how its last check-in attempt ended, in order
// of last update, with change serials so that the console can read only what changed. Records
// expire 30 minutes after their last update: first reported as removed, then deleted.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

struct CONNECT_ITEM {
    uint32_t serial = 0;
    uint32_t removed = 0;
    uint32_t ip = 0;
    uint32_t result = 0;
    uint32_t detail = 0;
    uint32_t location = 0;
    uint64_t tick = 0;
    double time = 0;  // OLE automation date, local time
};

// Outcomes of a check-in attempt.
enum ConnectResult : uint32_t {
    kCheckRunning = 0,
    kCheckCompleted = 0x1000,
    kCheckOverload = 0xF001,
    kCheckAttachFailed = 0xF002,
    kCheckLinked = 0xF004,
    kCheckUnknownCode = 0xF006,
    kCheckStepFailed = 0xF007,
    kCheckNoNextMessage = 0xFF00,
};

class ConnectionList {
public:
    using TickFn = std::function<uint64_t()>;
    using DateFn = std::function<double()>;

    static constexpr uint64_t kLifetimeMs = 1800000;
    // The counter starts again at 1 when it would reach this value.
    static constexpr uint32_t kSerialLimit = 0xFFFFFFF0;
    static constexpr size_t kConsoleRecordSize = 32;

    // Empty functions: the server's tick and the local time.
    ConnectionList(TickFn tick = {}, DateFn date = {}, uint32_t firstSerial = 1);

    // The address's record (a new one when there is none) takes the outcome, moves to the end with
    // a new serial and is live again; then expired records are purged.
    void Record(uint32_t ip, uint32_t result, uint32_t detail = 0, uint32_t location = 0);
    // Records not updated for kLifetimeMs: a live one is reported as removed (new serial, moved to
    // the end), one already reported is deleted.
    void Purge();
    // The console's 32-byte records (serial, removed, ip, result, detail, location, time) changed
    // after since, in list order; every record when since is above the counter.
    std::vector<uint8_t> ReadSince(uint32_t since) const;
    void Clear();

    std::vector<CONNECT_ITEM> Snapshot() const;
    uint32_t Counter() const;

private:
    using Position = std::list<CONNECT_ITEM>::iterator;
    void Touch(Position position);
    void PurgeLocked();

    TickFn tick_;
    DateFn date_;
    mutable std::mutex mutex_;
    std::list<CONNECT_ITEM> records_;
    std::unordered_map<uint32_t, Position> byIp_;
    uint32_t counter_;
};
