/*
 * Forwards each request to SendRequest with a fixed timeout of 5000.
 */
#include "ctl_transport.h"

qt::ipc::ClientResult CtlSend(std::uint32_t command, const std::string& payload, std::string& reply) {
    return qt::ipc::SendRequest(command, payload, reply, 5000);
}
