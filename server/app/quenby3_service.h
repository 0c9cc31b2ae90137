// CQuenby3Service: the standby server's service body. Starting it creates the main thread, which
// brings the stages up on its own; stopping it stops the main thread and reports how it ended.
#pragma once

#include <memory>

#include "server/app/main_thread.h"
#include "server/app/service.h"

class CQuenby3Service : public CService {
public:
    CQuenby3Service(std::string serviceName, std::string displayName, std::string dependencies,
                    std::string description);
    ~CQuenby3Service() override;

    CQuenby3Thread* MainThread() const { return mainThread_.get(); }

protected:
    bool OnStart() override;
    void OnStop() override;
    int BodyExitStatus() const override { return exitCode_; }

private:
    std::unique_ptr<CQuenby3Thread> mainThread_;
    int exitCode_ = CQuenby3Thread::kExitUnset;
};
