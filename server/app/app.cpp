#include "server/app/app.h"

#include "comm/t_crypto.h"
#include "platform/account.h"
#include "server/app/service_identity.h"
#include "server/host/event_log.h"

int CQuenby3App::Run(const std::vector<std::string>& arguments) {
    // Before anything draws random bytes: frame bodies and the stores' files all start with them.
    comm::SeedRandom();
    account_ = platform::CurrentUserName();
    auto service = std::make_unique<CQuenby3Service>(kServiceName, kServiceDisplayName, "", "");
    SetEventSource(kServiceName, account_);
    const int status = service->ProcessCommandLine(arguments);
    SetEventSource("", "");
    service.reset();
    return status;
}
