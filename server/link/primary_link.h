// PrimaryLink: the three objects of the primary-server link wired to one another — the request
// registry (stage 3000), the protocol handlers (3010) and the transfer (3020) — so that the server
// and the benchmarks run the link exactly alike. The owner starts and stops the three as stages.
#pragma once

#include <cstdint>
#include <memory>

#include "server/link/link_services.h"
#include "server/link/mardok_disposal.h"
#include "server/link/mardok_event.h"
#include "server/link/mardok_transfer.h"

class CThreadPool;

class PrimaryLink {
public:
    struct Parts {
        ILinkTasks* tasks = nullptr;
        ILinkConfig* config = nullptr;
        ILinkDirectory* directory = nullptr;
        CThreadPool* pool = nullptr;  // runs the handlers on its primary-link queue
        LinkTraceFn trace;            // empty: no traces
        LinkTickFn tick;              // empty: the server's 64-bit tick
        uint16_t port = CMardokTransfer::kPrimaryPort;
    };

    explicit PrimaryLink(const Parts& parts);
    ~PrimaryLink();
    PrimaryLink(const PrimaryLink&) = delete;
    PrimaryLink& operator=(const PrimaryLink&) = delete;

    CMardokEvent& Event() { return *event_; }
    CMardokDisposal& Disposal() { return *disposal_; }
    CMardokTransfer& Transfer() { return *transfer_; }

private:
    std::unique_ptr<CMardokEvent> event_;
    std::unique_ptr<CMardokTransfer> transfer_;
    std::unique_ptr<CMardokDisposal> disposal_;
};
