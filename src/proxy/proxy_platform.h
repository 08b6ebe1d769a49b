#pragma once
#include <memory>

#include "proxy/proxy_service.h"

namespace qt::proxy {

// The machine's facilities for proxy mode: WinINet, the temporary folder,
// hidden Xray processes, the Xray search. Lives for the whole process.
// Windows only.
struct SystemProxyFacilities {
    std::unique_ptr<SystemProxy> systemProxy;
    std::unique_ptr<UserProxySettings> userProxy;
    std::unique_ptr<ConfigFiles> files;
};

SystemProxyFacilities MakeSystemProxyFacilities();
// Looks xray.exe up once (the search of this mode, from the machine's roots).
// callerSid names the user who started proxy mode.
ProxyPlatform SystemProxyPlatform(SystemProxyFacilities& facilities, std::function<std::string()> callerSid);

}  // namespace qt::proxy
