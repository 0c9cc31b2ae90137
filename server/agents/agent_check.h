// CAgentCheck (stage 3100): the agents' check-in sessions, one per accepted connection and keyed
// by its transfer id, the dispatch of the agents' replies on the thread pool's agent queue, and
// the connection list the console reads. An agent is served only while the link to the primary
// server is not logged in; otherwise it is refused so that it turns to the primary server.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "comm/zcp_socket.h"
#include "comm/zcp_transfer.h"
#include "server/agents/connection_list.h"
#include "server/runtime/component.h"

class CAgentAndGroupData;
class CThreadPool;

class CAgentCheck : public CComponent {
public:
    static constexpr uint32_t kDefaultSessionLimit = 500;
    static constexpr uint32_t kMaxSessionLimit = 5000;
    static constexpr uint64_t kOverloadWindowMs = 60000;
    static constexpr uint64_t kOvertimeMs = 60000;

    // Where a session failed, reported with outcomes 0xF007 and 0xFF00.
    enum Location : uint32_t {
        kLocationRequestInsteadOfReply = 1,
        kLocationReplyError = 11,
        kLocationThreeStringLayout = 12,
        kLocationFourStringLayout = 13,
        kLocationUnknownComputer = 14,
        kLocationNoNextMessage = 21,
        kLocationSessionVanished = 22,
    };

    struct Services {
        std::function<uint32_t()> linkState;  // the primary link's state
        CAgentAndGroupData* directory = nullptr;
        CThreadPool* pool = nullptr;  // replies are handled on its agent queue
        // AgentCheck traces with the agent's address; empty: none.
        std::function<void(uint32_t ip, std::string_view text)> trace;
        // MAX_CONNECTION as written; empty: read from RivaltServer3.ini in the home folder.
        std::function<uint32_t()> sessionLimitSetting;
        std::function<uint64_t()> tick;  // empty: the server's 64-bit tick
        std::function<double()> date;    // empty: the local time as an OLE date
    };

    explicit CAgentCheck(Services services);
    ~CAgentCheck() override;

    bool Startup() override;
    // Closes every session and frees the connection records.
    void Shutdown() override;

    // Takes an accepted agent connection: refuses it (overload, link logged in) or opens its
    // session and asks for the basic information.
    void OpenSession(std::unique_ptr<comm::CZCPSocket> socket);
    // One reply of an agent, on a pool worker.
    void Dispatch(uint32_t ip, uint32_t transferId, const comm::ZcpHeader& header,
                  const comm::Bytes& body);
    // CThreadPool callback for a comm::EncodeReceivedFrame item; the context is the CAgentCheck.
    static void PoolWork(std::string_view bytes, void* context);
    // CThreadPool callback for the end of a session's connection (the bytes are its transfer
    // id); the context is the CAgentCheck.
    static void PoolConnectionEnded(std::string_view bytes, void* context);

    // Timer task 8: closes the sessions older than kOvertimeMs or whose connection has ended.
    void CloseOvertimeSessions();
    void PurgeConnectionRecords() { connections_.Purge(); }
    std::vector<uint8_t> ReadConnectionsSince(uint32_t since) const {
        return connections_.ReadSince(since);
    }
    const ConnectionList& Connections() const { return connections_; }
    size_t SessionCount() const;

private:
    class SessionState;
    // One agent's check-in: a request for its basic information, then the completion.
    struct CHECKITEM {
        std::unique_ptr<comm::CZCPTransfer> transfer;
        std::shared_ptr<SessionState> state;  // shared with the transfer's hooks
        uint32_t transferId = 0;
        uint32_t ip = 0;
        uint64_t startTick = 0;
    };
    using Session = std::list<CHECKITEM>::iterator;
    // A removed session's transfer. It is closed when it goes out of scope, after the sessions
    // lock is released (closing waits for the connection's threads), and then whatever of the
    // session still waits on the agent queue is dropped.
    struct CloseSession {
        CThreadPool* pool = nullptr;
        uint32_t transferId = 0;
        void operator()(comm::CZCPTransfer* transfer) const;
    };
    using ClosingTransfer = std::unique_ptr<comm::CZCPTransfer, CloseSession>;

    // The basic-information handler: 0, or the location of the failure.
    uint32_t OnBasicInfo(uint32_t ip, const comm::ZcpHeader& header, const comm::Bytes& body,
                         comm::ZcpHeader* next);
    uint32_t SessionLimit();
    bool IsOverloaded(uint64_t now);
    void InstallHooks(comm::CZCPTransfer& transfer, uint32_t ip,
                      const std::shared_ptr<SessionState>& state);
    void OnConnectionEnded(uint32_t transferId);
    ClosingTransfer Remove(Session session);
    void Trace(uint32_t ip, std::string_view text) const;

    Services services_;
    ConnectionList connections_;

    mutable std::mutex sessionsLock_;
    std::list<CHECKITEM> sessions_;  // in order of opening
    std::unordered_map<uint32_t, Session> byTransferId_;
    uint64_t overloadWindowStart_ = 0;
    uint32_t overloadCount_ = 0;
    uint32_t sessionLimit_ = 0;
    bool sessionLimitRead_ = false;
};
