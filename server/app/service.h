// CService: the service wrapper. It turns the command line into a verb (install, remove, start,
// stop, run under the service manager, run in console mode) and runs the service body between
// the status reports the service manager expects. A derived class supplies the body through
// OnStart and OnStop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/service.h"
#include "platform/sync.h"

class CService {
public:
    CService(std::string serviceName, std::string displayName, std::string dependencies,
             std::string description);
    virtual ~CService();
    CService(const CService&) = delete;
    CService& operator=(const CService&) = delete;

    // The one service object of the process (null when there is none).
    static CService* Instance();

    // Runs the verb named by the first argument and returns the process exit status: for the
    // verbs 0 on success and 1 on failure (with the reason on standard error); for the service
    // body, the status it ended with.
    int ProcessCommandLine(const std::vector<std::string>& arguments);

    virtual bool RunAsService();
    virtual bool Install();
    virtual bool Remove();
    virtual bool Start();
    virtual bool Stop();
    virtual bool RunDebug();

    const std::string& ServiceName() const { return serviceName_; }
    // 0 after a successful verb, otherwise the error code of its failure.
    uint32_t LastResult() const { return lastResult_; }
    platform::Event& StopEvent() { return stopEvent_; }
    void ReportStatus(platform::ServiceState state);

protected:
    virtual bool OnStart() { return true; }
    virtual void OnStop() {}
    // The process exit status once the service body has ended.
    virtual int BodyExitStatus() const { return 0; }

private:
    enum class Verb { RunAsService, Install, Remove, Start, Stop, RunDebug, None };
    static Verb ParseVerb(const std::vector<std::string>& arguments);
    bool RunVerb(Verb verb);
    void RunService();
    void OnControl(platform::ServiceControl control);
    bool Fail(uint32_t error);
    // Polls the status once a second, up to 30 times, while it stays in the pending state.
    bool WaitForState(platform::ServiceState pending, platform::ServiceState wanted);

    std::string serviceName_;
    std::string displayName_;
    std::string dependencies_;
    std::string description_;
    platform::ServiceManager manager_;
    platform::ServiceStatus status_;
    std::unique_ptr<platform::ServiceStatusReporter> statusReporter_;  // set only under the manager
    platform::Event stopEvent_{platform::Event::Reset::Manual};
    uint32_t lastResult_ = 0;
};
