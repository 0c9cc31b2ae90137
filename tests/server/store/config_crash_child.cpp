// Loads the configuration from the home folder and saves new settings over and over, with a
// backup now and then, until it is killed. Prints "ready" once loaded.
#include <chrono>
#include <cstdio>

#include "server/host/event_log.h"
#include "server/store/config_data.h"
#include "tests/server/store/config_generation.h"

int main() {
    SetEventSource("RIVALTSERVER3", "crash-child");
    CConfigData store;
    if (!store.Startup()) return 1;
    uint32_t generation = config_generation::GenerationOf(store.GetConnectionSettings());
    std::printf("ready\n");
    std::fflush(stdout);
    // Bounded in case the test that should kill it has gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int round = 0; round < 1000000 && std::chrono::steady_clock::now() < deadline; ++round) {
        const ConnectionSettings next = config_generation::SettingsOf(++generation);
        if (!store.SetConnection(next.serverAddress, next.connectionPassword,
                                 next.announcedAddresses)) {
            return 2;
        }
        if (generation % 5 == 0) store.Backup();
    }
    return 0;
}
