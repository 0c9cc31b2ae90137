// CAgentAcceptThread (stage 3110): the agents' listening socket and the loop that accepts their
// connections and hands each to CAgentCheck. It only accepts; everything else happens elsewhere.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "comm/accept_thread.h"
#include "server/agents/agent_protocol.h"
#include "server/runtime/component.h"

class CAgentCheck;

class CAgentAcceptThread : public comm::CAcceptThread, public CComponent {
public:
    // The system's maximum rather than a handful: agents arrive in bursts (a whole network after
    // the primary server went away), and every connection the queue cannot hold loses its SYN and
    // waits 1 s or more before trying again.
    static constexpr int kBacklog = SOMAXCONN;

    // address 0 listens on every address; tests give a loopback address and port 0 (any free).
    CAgentAcceptThread(CAgentCheck& check, uint32_t address = 0,
                       uint16_t port = agents::kAgentPort);
    ~CAgentAcceptThread() override;

    // Listens and starts the loop; false after event-log message 1300 when it cannot.
    bool Startup() override;
    // Ends the blocking accept and waits for the thread.
    void Shutdown() override;
    // The port listened on (useful after port 0).
    uint16_t Port() const { return listeningPort_; }

protected:
    void OnAccepted(std::unique_ptr<comm::CZCPSocket> socket) override;

private:
    CAgentCheck& check_;
    const uint32_t address_;
    const uint16_t port_;
    uint16_t listeningPort_ = 0;
};
