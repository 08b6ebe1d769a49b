#pragma once
// Whether a TCP port on 127.0.0.1 can be taken right now. The system
// implementation binds real sockets (Winsock on Windows, POSIX sockets in the
// native build); tests can hand in their own.
#include <cstdint>

namespace qt::xrayconfig {

class LoopbackPorts {
public:
    virtual ~LoopbackPorts() = default;
    // True when a TCP socket could be bound to 127.0.0.1:port at this moment.
    virtual bool IsLoopbackPortFree(int port) = 0;
    // A port that was free on 127.0.0.1 at the moment of the call, or 0.
    virtual int FindFreeLoopbackPort() = 0;
};

// The machine's own sockets. Never throws.
LoopbackPorts& SystemLoopbackPorts();

}  // namespace qt::xrayconfig
