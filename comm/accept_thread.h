// CAcceptThread: a thread that accepts connections on its listening socket and hands each to
// OnAccepted until it is stopped. The owner creates, binds and listens on Listener() before
// Start; StopAccepting wakes the blocked accept, waits for the thread and releases the socket.
#pragma once

#include <memory>

#include "comm/zcp_socket.h"
#include "server/runtime/thread.h"

namespace comm {

class CAcceptThread : public CThread {
public:
    // Safe to call more than once, and before Start.
    void StopAccepting();

protected:
    CZCPSocket& Listener() { return listener_; }
    virtual void OnAccepted(std::unique_ptr<CZCPSocket> socket) = 0;
    int Run() override;

private:
    CZCPSocket listener_;
};

}  // namespace comm
