// CComponent: the two-phase life every server stage follows. The constructor does no input or
// output; Startup brings the component up and returns false (after reporting the cause itself) when
// it cannot; Shutdown takes it down again. The main thread runs Startup in stage order and Shutdown
// in exactly the reverse order.
#pragma once

class CComponent {
public:
    virtual ~CComponent() = default;
    virtual bool Startup() = 0;
    virtual void Shutdown() = 0;
};
