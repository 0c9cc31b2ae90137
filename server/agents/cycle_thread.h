// CCycleThread (stage 3120): active polling. While the standby server is not logged in to the
// primary server, its own thread walks the configured IPv4 ranges and sends every address one UDP
// datagram that lists the server's own addresses, so that agents learn where to check in. It owns
// the running copy of the polling settings, the announced address list and the datagram body.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "comm/zcp_frame.h"
#include "comm/zcp_socket.h"
#include "server/agents/agent_protocol.h"
#include "server/runtime/component.h"
#include "server/runtime/thread.h"
#include "server/store/config_types.h"

class CConfigData;

class CCycleThread : public CThread, public CComponent {
public:
    static constexpr uint32_t kSweepPauseMs = 10000;
    static constexpr uint32_t kAddressSpacingMs = 1000;
    static constexpr uint64_t kStatusCheckMs = 10000;
    static constexpr size_t kMaxLocalAddresses = 20;
    // The datagram (32-byte header, marker, addresses) must fit one ZCP datagram.
    static constexpr size_t kMaxOwnAddresses =
        (comm::kMaxDatagram - sizeof(comm::ZcpHeader) - agents::kNotifyMarkerSize) / 4;
    static constexpr uint32_t kLoopbackAddress = 0x7F000001;

    // The defaults are the production values; tests shorten the waits and aim at loopback.
    struct Services {
        std::function<uint32_t()> linkState;                       // empty: never logged in
        std::function<void(int channel, std::string_view)> trace;  // empty: no traces
        std::function<uint64_t()> tick;                            // empty: GetTick64
        std::function<std::vector<uint32_t>()> localAddresses;     // empty: the machine's adapters
        uint16_t port = agents::kNotifyPort;
        uint32_t sweepPauseMs = kSweepPauseMs;
        uint32_t addressSpacingMs = kAddressSpacingMs;
        // Whether "Start UDP Notify" was the last of the start/close traces; empty: the
        // process-wide state.
        std::atomic<bool>* announced = nullptr;
    };

    // The addresses of one range in order, first to last inclusive. The walk ends after last
    // without wrapping, so a range ending at 255.255.255.255 ends there; first > last is empty.
    class RangeWalk {
    public:
        explicit RangeWalk(const IPADDRRANGE& range)
            : next_(range.first), last_(range.last), done_(range.first > range.last) {}
        std::optional<uint32_t> Next();

    private:
        uint32_t next_;
        uint32_t last_;
        bool done_;
    };

    // Decides whether a sweep may go on. The link state is read at most once per
    // kStatusCheckMs (on the first question, or at once when forced), because asking the link
    // takes its lock; between two reads only a settings change stops the sweep.
    class StatusGate {
    public:
        enum class Answer { kGoOn, kLoggedIn, kSettingsChanged };

        // state receives the link state when it was read and answered kLoggedIn.
        Answer Ask(bool settingsChanged, bool force, uint64_t now,
                   const std::function<uint32_t()>& linkState, uint32_t* state);
        // The states in which the server is logged in to the primary server.
        static bool IsLoggedIn(uint32_t state) { return state >= 100 && state <= 1000; }

    private:
        bool checked_ = false;
        uint64_t lastCheck_ = 0;
    };

    // The addresses the datagram announces: the machine's own (at most 20), 127.0.0.1, then the
    // announced numbers of the configuration not already listed (names are left to the agents'
    // own resolution), at most kMaxOwnAddresses in all.
    static std::vector<uint32_t> BuildOwnAddresses(const std::vector<uint32_t>& local,
                                                   const std::vector<ADDRESS_EX>& announced);

    explicit CCycleThread(CConfigData& config);  // the production services
    CCycleThread(CConfigData& config, Services services);
    ~CCycleThread() override;

    // Creates and binds the socket (event-log message 1500 and false when it cannot), takes the
    // polling settings and the own addresses, and starts the thread.
    bool Startup() override;
    // The thread keeps running until the object is destroyed.
    void Shutdown() override {}

    void GetUdpNotify(bool* enabled, std::vector<IPADDRRANGE>* ranges) const;
    // Stores the settings first; when that fails nothing changes here and the result is false.
    // Otherwise the running sweep stops and the next one uses the new settings.
    bool SetUdpNotify(bool enabled, std::vector<IPADDRRANGE> ranges);
    // Called after the announced addresses were stored: a different address list restarts the
    // polling with a new datagram.
    void RefreshAddresses();

    std::vector<uint32_t> GetOwnAddresses() const;

protected:
    int Run() override;

private:
    // True when the sweep ended because the stop event was seen.
    bool Sweep();
    // True when the gate says go on; traces the reason when it says stop.
    bool GateAllows(bool settingsChanged, bool force);
    bool SettingsChanged() const;
    std::vector<uint32_t> CurrentOwnAddresses() const;
    void Trace(std::string_view text) const;
    uint64_t Now() const;

    CConfigData& config_;
    Services services_;
    comm::CZCPSocket socket_;
    StatusGate gate_;  // the thread's own

    mutable std::mutex mutex_;  // guards the fields below
    bool enabled_ = false;
    std::vector<IPADDRRANGE> ranges_;
    bool settingsChanged_ = false;
    bool addressesChanged_ = false;
    std::vector<uint32_t> ownAddresses_;
    comm::Bytes body_;
};
