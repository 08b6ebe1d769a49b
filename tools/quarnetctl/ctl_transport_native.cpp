#include <cstdio>

#include "ctl_transport.h"

// The control pipe exists only on Windows; natively only `render` works.
qt::ipc::ClientResult CtlSend(std::uint32_t, const std::string&, std::string&) {
    std::fputs("quarnetctl: the service pipe is only reachable on Windows\n", stderr);
    return qt::ipc::ClientResult::Unreachable;
}
