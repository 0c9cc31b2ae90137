#include "comm/accept_thread.h"

namespace comm {

// Shutting the socket down wakes the blocked accept; it is released only once the thread is gone.
void CAcceptThread::StopAccepting() {
    StopEvent().Set();
    listener_.Shutdown();
    Stop();
    Close();
    listener_.Close();
}

int CAcceptThread::Run() {
    while (!WaitForStop(0)) {
        if (std::unique_ptr<CZCPSocket> socket = listener_.Accept()) {
            OnAccepted(std::move(socket));
        } else if (WaitForStop(10)) {
            break;  // the socket was shut down for the stop
        }
    }
    return 0;
}

}  // namespace comm
