// In-process waitable objects with the semantics the server's threads are written against:
// manual- and auto-reset events, counting semaphores, and "wait for any of several objects", which
// returns the first signalled object in the order given.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace platform {

inline constexpr uint32_t kInfinite = UINT32_MAX;
inline constexpr int kWaitTimeout = -1;

class Waitable {
public:
    Waitable(const Waitable&) = delete;
    Waitable& operator=(const Waitable&) = delete;

protected:
    enum class Kind { ManualEvent, AutoEvent, Semaphore };
    Waitable(Kind kind, uint32_t initial) : kind_(kind), word_(initial) {}
    ~Waitable() = default;

    const Kind kind_;
    std::atomic<uint32_t> word_;  // event: 0 or 1; semaphore: the count

private:
    friend int WaitAny(std::span<Waitable* const> objects, uint32_t timeoutMs);
    // Takes the object if it is signalled (consuming an auto-reset event or one semaphore count).
    bool TryAcquire();
};

class Event final : public Waitable {
public:
    enum class Reset { Manual, Auto };
    explicit Event(Reset reset, bool signalled = false)
        : Waitable(reset == Reset::Manual ? Kind::ManualEvent : Kind::AutoEvent,
                   signalled ? 1 : 0) {}

    void Set();
    void ResetEvent() { word_.store(0, std::memory_order_release); }
    bool IsSet() const { return word_.load(std::memory_order_acquire) != 0; }
    // True when signalled within the time-out (an auto-reset event is consumed).
    bool Wait(uint32_t timeoutMs = kInfinite);
};

class Semaphore final : public Waitable {
public:
    explicit Semaphore(uint32_t initial = 0, uint32_t maximum = 0x7FFFFFFF)
        : Waitable(Kind::Semaphore, initial), maximum_(maximum) {}

    // Adds to the count; false (and nothing added) when that would pass the maximum.
    bool Release(uint32_t count = 1);
    bool Wait(uint32_t timeoutMs = kInfinite);
    uint32_t Count() const { return word_.load(std::memory_order_acquire); }

private:
    uint32_t maximum_;
};

// Index of the object acquired (the first signalled one in the given order), or kWaitTimeout.
int WaitAny(std::span<Waitable* const> objects, uint32_t timeoutMs);
inline int WaitAny(std::initializer_list<Waitable*> objects, uint32_t timeoutMs) {
    return WaitAny(std::span<Waitable* const>(objects.begin(), objects.size()), timeoutMs);
}

}  // namespace platform
