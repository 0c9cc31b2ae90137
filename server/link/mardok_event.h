// CMardokEvent (stage 3000): the outstanding requests to the primary server, at most one per
// message code. A request's id travels in the frame's seq field, so a late reply to a request that
// was re-registered or reset finds nothing outstanding and changes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "server/link/link_services.h"
#include "server/runtime/component.h"

class CMardokEvent : public CComponent {
public:
    static constexpr int32_t kOutstanding = 1;
    static constexpr int32_t kAnswered = 100;
    static constexpr int32_t kFailed = -1;
    // An outstanding request older than this may be sent again.
    static constexpr uint64_t kRetryAfterMs = 30000;

    // tick: the millisecond clock; empty means the server's 64-bit tick.
    explicit CMardokEvent(LinkTickFn tick = {});

    bool Startup() override;
    void Shutdown() override;

    // The id to send the request of this code with, or 0 when one is still outstanding.
    uint32_t Register(uint16_t code);
    // 0 when no request has the id, else 1.
    int SetResult(uint32_t id, int32_t value);
    // Every outstanding request fails: its answer can no longer arrive.
    void ResetAll();
    // The registration tick of the oldest request still outstanding that was registered after
    // the given tick; none when every request since then has been answered.
    std::optional<uint64_t> OldestOutstandingAfter(uint64_t tick) const;

    // For inspection: the result of the request with this id, if any.
    bool ResultOf(uint32_t id, int32_t* result) const;
    // Lets a test start the id counter near its wrap.
    void SetNextIdForTests(uint32_t next);

private:
    struct EVENT_ITEM {
        uint32_t id = 0;
        uint32_t code = 0;
        int32_t result = 0;
        uint64_t tick = 0;
    };
    uint32_t TakeNextId();

    LinkTickFn tick_;
    mutable std::mutex mutex_;
    std::unordered_map<uint32_t, std::shared_ptr<EVENT_ITEM>> byId_;
    std::unordered_map<uint32_t, std::shared_ptr<EVENT_ITEM>> byCode_;
    uint32_t nextId_ = 1;
    bool closed_ = false;
};
