#pragma once
#include <memory>

#include "proxy/system_proxy.h"

namespace qt::proxy {

// The calling account's settings through InternetSetOptionW. Windows only.
std::unique_ptr<SystemProxy> MakeWinInetSystemProxy();

}  // namespace qt::proxy
