// CQuenby3App: the process-wide application object. It records the account the process runs
// under and runs one command-line verb (the service verbs through a service object, "-primary"
// through the configuration store), giving the event log its source while the verb runs.
#pragma once

#include <string>
#include <vector>

#include "server/app/quenby3_service.h"

class CQuenby3App {
public:
    // Runs the verb of the command line and returns the process exit status.
    int Run(const std::vector<std::string>& arguments);

private:
    std::string account_;
};
