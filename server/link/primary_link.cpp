#include "server/link/primary_link.h"

#include <utility>

#include "server/runtime/thread_pool.h"

// The transfer posts to the handlers and the handlers report back to the transfer, so the
// transfer is built first with a post that finds the handlers when the first frame arrives.
PrimaryLink::PrimaryLink(const Parts& parts) : event_(std::make_unique<CMardokEvent>(parts.tick)) {
    CMardokTransfer::Services link;
    link.tasks = parts.tasks;
    link.config = parts.config;
    link.events = event_.get();
    link.post = [this, pool = parts.pool](uint32_t transferId, std::string bytes) {
        PostToPool(*pool, *disposal_)(transferId, std::move(bytes));
    };
    link.trace = parts.trace;
    link.tick = parts.tick;
    link.port = parts.port;
    transfer_ = std::make_unique<CMardokTransfer>(std::move(link));

    CMardokDisposal::Services protocol;
    protocol.tasks = parts.tasks;
    protocol.config = parts.config;
    protocol.directory = parts.directory;
    protocol.link = transfer_.get();
    protocol.events = event_.get();
    protocol.trace = parts.trace;
    disposal_ = std::make_unique<CMardokDisposal>(std::move(protocol));
}

// The transfer goes first: its receive thread is the one that reaches the handlers.
PrimaryLink::~PrimaryLink() {
    transfer_.reset();
    disposal_.reset();
}
