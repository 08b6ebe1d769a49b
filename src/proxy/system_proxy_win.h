#pragma once
#include <memory>

#include "proxy/system_proxy.h"

namespace qt::proxy {

// The calling account's settings through InternetSetOptionW. Windows only.
std::unique_ptr<SystemProxy> MakeWinInetSystemProxy();
// A named user's settings below HKEY_USERS; the service's own account is left
// to WinINet. Windows only.
std::unique_ptr<UserProxySettings> MakeRegistryUserProxy();

}  // namespace qt::proxy
