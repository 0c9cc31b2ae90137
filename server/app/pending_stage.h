// A stage whose component is not part of this build yet: it starts and stops without doing
// anything, so that the stage order and the shutdown sequence stay complete.
#pragma once

#include "server/runtime/component.h"

class CPendingStage final : public CComponent {
public:
    bool Startup() override { return true; }
    void Shutdown() override {}
};
