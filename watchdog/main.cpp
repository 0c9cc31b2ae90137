// Wexlo3: the watchdog of the standby server's service. "-start <service> [interval]" guards it,
// "-exit <service>" ends the watchdog guarding it; see the README at the top of the repository.
#include <string>
#include <vector>

#include "watchdog/wexlo3_app.h"

int main(int argc, char** argv) {
    watchdog::CWexlo3App app;
    return app.Run(std::vector<std::string>(argv + 1, argv + argc));
}
