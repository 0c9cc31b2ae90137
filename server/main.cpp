// RivaltServer3: the standby server. See the README at the top of the repository for its verbs.
#include <string>
#include <vector>

#include "platform/heap.h"
#include "platform/service.h"
#include "server/app/app.h"

int main(int argc, char** argv) {
    // Before any thread exists, so that the stop request always reaches the control listener.
    platform::BlockControlSignals();
    platform::KeepLargeBlocksInTheirOwnMappings();
    CQuenby3App app;
    return app.Run(std::vector<std::string>(argv + 1, argv + argc));
}
