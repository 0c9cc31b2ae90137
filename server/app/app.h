// CQuenby3App: the process-wide application object. It records the account the process runs
// under, creates the service object for the length of one command-line verb and gives the event
// log its source while that object exists.
#pragma once

#include <memory>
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
