/*
 * Starts and stops the watchdog as a child process. Launch runs Wexlo3 from the program folder
 * with a verb and the service name. Start keeps the "-start" child in watchdog_, and ReapIfEnded
 * polls it with a zero wait. Exit runs a separate "-exit" child before waiting on the watchdog
 * itself.
 */
#include "server/app/wexlo.h"

#include "platform/debug_output.h"
#include "platform/paths.h"
#include "platform/text.h"

CWexlo::CWexlo(std::string serviceName) : serviceName_(std::move(serviceName)) {}

std::unique_ptr<platform::ChildProcess> CWexlo::Launch(const char* verb) const {
    const std::string program = platform::JoinPath(platform::ProgramFolder(), "Wexlo3");
    return platform::ChildProcess::Spawn({program, verb, serviceName_});
}

void CWexlo::WaitOrEnd(platform::ChildProcess& process) {
    // The process is killed only after the 5 s wait has run out.
    if (!process.WaitForExit(kExitWaitMs)) process.Kill();
}

void CWexlo::Start() { watchdog_ = Launch("-start"); }

void CWexlo::ReapIfEnded() {
    if (watchdog_ && watchdog_->WaitForExit(0)) {
        platform::OutputDebug(platform::Format("watchdog %d ended\n", watchdog_->Pid()));
        watchdog_.reset();
    }
}

void CWexlo::Exit() {
    if (auto exitCommand = Launch("-exit")) WaitOrEnd(*exitCommand);
    if (watchdog_) {
        WaitOrEnd(*watchdog_);
        watchdog_.reset();
    }
}
