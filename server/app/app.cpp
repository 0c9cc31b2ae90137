#include "server/app/app.h"

#include <iostream>

#include "comm/t_crypto.h"
#include "platform/account.h"
#include "server/app/primary_verb.h"
#include "server/app/service_identity.h"
#include "server/host/crash_handler.h"
#include "server/host/event_log.h"

int CQuenby3App::Run(const std::vector<std::string>& arguments) {
    // Before anything else runs, so that no crash goes unrecorded.
    crash_handler::Install(
        crash_handler::ReadSettings(),
        [](int level, std::string_view text) { LogEventText(level, text); },
        LogEventTextFromSignal);
    // Before anything draws random bytes: frame bodies and the stores' files all start with them.
    comm::SeedRandom();
    account_ = platform::CurrentUserName();
    SetEventSource(kServiceName, account_);
    const int status = !arguments.empty() && IsPrimaryVerb(arguments.front())
                           ? RunPrimaryVerb(arguments, std::cin, std::cout, std::cerr)
                           : CQuenby3Service(kServiceName, kServiceDisplayName, "", "")
                                 .ProcessCommandLine(arguments);
    SetEventSource("", "");
    return status;
}
