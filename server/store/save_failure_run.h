// When a failed save is worth an event-log record. A save that fails keeps its data in memory and
// the next one tries again, so while the disk stays full every few minutes would bring the same
// record: only the first failure of a run of failures is reported, as a warning, and the next run
// again once a save has succeeded in between. A failed final save at stop is always reported, as
// an error: what it could not write is lost. The owner guards it with its own save lock.
#pragma once

#include "server/host/event_log.h"

enum class SaveOccasion { kRunning, kFinal };

class SaveFailureRun {
public:
    // The level to report this failure at, or 0 when its run has been reported already.
    int Failed(SaveOccasion occasion) {
        const bool first = !failing_;
        failing_ = true;
        if (occasion == SaveOccasion::kFinal) return kEventError;
        return first ? kEventWarning : 0;
    }
    void Succeeded() { failing_ = false; }

private:
    bool failing_ = false;
};
