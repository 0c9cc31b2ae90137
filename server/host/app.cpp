/*
 * Handles the command line through a new service object, with the event source set to the service
 * name and current user only for that call, then returns its status.
 */
#include "server/host/app.h"

#include "platform/account.h"
#include "server/host/event_log.h"
#include "server/host/service_identity.h"

int CQuenby3App::Run(const std::vector<std::string>& arguments) {
    account_ = platform::CurrentUserName();
    auto service = std::make_unique<CQuenby3Service>(kServiceName, kServiceDisplayName, "", "");
    SetEventSource(kServiceName, account_);
    const int status = service->ProcessCommandLine(arguments);
    SetEventSource("", "");
    service.reset();
    return status;
}
