// CASCMAcceptThread (stage 3210): hosts the shared-memory socket system "QUENBY3" that consoles on
// this machine connect through, listens on its port 8247 and keeps up to 20 console connections.
// Each request a console sends is queued on the pool's console queue for CASCMDisposal.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "comm/accept_thread.h"
#include "comm/mem_socket_system.h"
#include "comm/zcp_transfer.h"
#include "server/runtime/component.h"
#include "server/store/config_file.h"

class CASCMDisposal;
class CThreadPool;

class CASCMAcceptThread : public comm::CAcceptThread, public CComponent {
public:
    static constexpr const char* kSystemName = "QUENBY3";
    static constexpr uint16_t kConsolePort = 8247;
    static constexpr size_t kMaxConnections = 20;
    static constexpr int kBacklog = 5;
    // The largest request body a console connection takes. The largest requests carry settings
    // that end up in the configuration file (the connection parameters with their password and
    // address list, the polling ranges), and the store refuses that file above this size, so no
    // request it could apply is larger: 1 MiB holds a 32,767-character password (an edit box's
    // most) with about 1,900 address entries, or 131,071 polling ranges.
    static constexpr uint32_t kMaxRequestBody = config_file::kMaxFileSize;

    CASCMAcceptThread(CASCMDisposal& disposal, CThreadPool& pool);
    ~CASCMAcceptThread() override;

    // Hosts the socket system, listens and starts the loop; false after event-log message 1600.
    bool Startup() override;
    // Ends the loop, drops every connection with its queued requests, stops the socket system.
    void Shutdown() override;

    size_t ConnectionCount() const;

protected:
    void OnAccepted(std::unique_ptr<comm::CZCPSocket> socket) override;

private:
    // Drops the connections whose console has gone, with their queued requests.
    void Prune();
    // A console connection; its id is kept apart because a transfer forgets it once detached.
    struct Connection {
        uint32_t transferId = 0;
        std::unique_ptr<comm::CZCPTransfer> transfer;
    };
    void Drop(Connection& connection);

    CASCMDisposal& disposal_;
    CThreadPool& pool_;
    comm::CMemSocketSystem system_;
    mutable std::mutex connectionsLock_;
    std::list<Connection> connections_;
};
