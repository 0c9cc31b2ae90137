#include "server/app/quenby3_service.h"

#include "server/host/event_log.h"

CQuenby3Service::CQuenby3Service(std::string serviceName, std::string displayName,
                                 std::string dependencies, std::string description)
    : CService(std::move(serviceName), std::move(displayName), std::move(dependencies),
               std::move(description)) {}

CQuenby3Service::~CQuenby3Service() = default;

// The service reports running while the main thread is still bringing the stages up.
bool CQuenby3Service::OnStart() {
    mainThread_ = std::make_unique<CQuenby3Thread>();
    if (mainThread_->Start()) return true;
    mainThread_.reset();
    return false;
}

void CQuenby3Service::OnStop() {
    mainThread_->Stop();
    mainThread_->Close();
    exitCode_ = mainThread_->ExitCode();
    LogEvent(kEventInformation, 1002, exitCode_);
    // A main thread that did not finish its shutdown may still be running: end the process with
    // the code it reached rather than delete the objects it is using.
    if (exitCode_ != CQuenby3Thread::kExitClean) EndProcess(exitCode_);
    mainThread_.reset();
}
