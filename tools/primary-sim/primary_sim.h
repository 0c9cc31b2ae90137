// A substitute primary server: listens for standby servers and answers their side of the
// primary-server protocol (version check, login, time sync, object GUIDs, paged object data with
// its end phase), sends the two notifications on command, and can misbehave on purpose. Every
// action is reported as one readable line through the log sink.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/zcp_frame.h"
#include "comm/zcp_socket.h"
#include "comm/zcp_transfer.h"
#include "tools/primary-sim/object_lists.h"

namespace primary_sim {

inline constexpr uint16_t kCodeCheckVersion = 0xA000;
inline constexpr uint16_t kCodeLogin = 0xA010;
inline constexpr uint16_t kCodeLoginDataChanged = 0xA011;
inline constexpr uint16_t kCodeSyncTime = 0xA020;
inline constexpr uint16_t kCodeObjectGuid = 0xA030;
inline constexpr uint16_t kCodeObjectData = 0xA040;
inline constexpr uint16_t kCodeObjectDataChanged = 0xA041;

inline constexpr uint32_t kPhaseFirst = 0;
inline constexpr uint32_t kPhaseNext = 1;
inline constexpr uint32_t kPhaseEnd = 100;
inline constexpr uint32_t kPhaseAbort = 0xFFFFFFFF;

// Login statuses: 100 is the only acceptance; the others are this simulator's refusals.
inline constexpr uint32_t kLoginAccepted = 100;
inline constexpr uint32_t kLoginWrongPassword = 101;
inline constexpr uint32_t kLoginRefused = 102;
inline constexpr uint32_t kLoginMalformed = 103;
inline constexpr size_t kLoginReplyLength = 40;
inline constexpr size_t kTimeZoneLength = 172;

enum class Fault {
    kNone,
    kAbortPhase,      // every page after the first is answered with the abort phase
    kTrailingBytes,   // every page with records carries 3 extra bytes
    kMalformedLogin,  // login replies have an 8-byte body
    kSilent,          // nothing is ever answered
    kEndlessPages,    // the list starts over where it would end: no end phase ever comes
};

// Text as on the command line ("abort-phase", …); false for an unknown name.
bool ParseFault(const std::string& text, Fault* fault);

struct SimConfig {
    std::string listenAddress = "127.0.0.1";
    uint16_t port = 8245;  // 0 picks a free port (see PrimarySim::Port)
    std::array<uint8_t, 16> passwordDigest{};
    bool refuseVersion = false;
    bool refuseLogin = false;
    uint32_t pageSize = 1000;  // records per page; 0 counts as 1
    Fault fault = Fault::kNone;
    ObjectLists lists;
    std::function<void(const std::string&)> log;
};

class PrimarySim {
public:
    explicit PrimarySim(SimConfig config);
    ~PrimarySim();
    PrimarySim(const PrimarySim&) = delete;
    PrimarySim& operator=(const PrimarySim&) = delete;

    // Binds, listens and starts accepting; false (logged) when the address cannot be used.
    bool Start();
    // Stops accepting and ends every connection.
    void Stop();
    uint16_t Port() const { return port_; }

    // Sends the notification to every connected standby server; the number reached.
    int NotifyLoginDataChanged();
    int NotifyObjectDataChanged();
    // New lists (generated again with the same sizes) and new GUIDs for both kinds.
    void Regenerate(uint32_t computers, uint32_t groups);
    // New GUIDs for both kinds, lists unchanged.
    void RenewGuids();
    Guid CurrentGuid(uint32_t kind) const;

private:
    void AcceptLoop();
    void AddConnection(std::unique_ptr<comm::CZCPSocket> socket);
    void ReapClosed();
    int Notify(uint16_t code, const char* what);
    void Log(const std::string& line) const;

    void Handle(comm::CZCPTransfer& transfer, const std::string& peer,
                const comm::ZcpHeader& request, const comm::Bytes& body);
    void ReplyVersion(comm::ZcpHeader* reply, const std::string& peer) const;
    void ReplyLogin(comm::Bytes* out, const std::string& peer, const comm::Bytes& body) const;
    uint32_t LoginStatus(const comm::Bytes& body) const;
    void ReplyTime(comm::ZcpHeader* reply, comm::Bytes* out, const std::string& peer) const;
    void ReplyGuid(comm::ZcpHeader* reply, comm::Bytes* out, const std::string& peer,
                   uint32_t kind) const;
    void ReplyPage(comm::ZcpHeader* reply, comm::Bytes* out, const std::string& peer,
                   const comm::ZcpHeader& request, const comm::Bytes& body) const;
    // Why the page request cannot be served from the current lists (empty when it can); start is
    // where its page begins.
    std::string PageProblem(const comm::ZcpHeader& request, const comm::Bytes& body,
                            size_t* start) const;

    const SimConfig config_;
    uint16_t port_ = 0;
    comm::CZCPSocket listener_;
    std::thread acceptThread_;

    std::mutex connectionsMutex_;
    std::vector<std::unique_ptr<comm::CZCPTransfer>> connections_;

    // The served lists and their GUIDs, replaced while running.
    mutable std::mutex listsMutex_;
    ObjectLists lists_;
    uint32_t generation_ = 1;
    Guid groupGuid_;
    Guid computerGuid_;
};

}  // namespace primary_sim
