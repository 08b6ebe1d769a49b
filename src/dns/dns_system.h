#pragma once
// The Windows implementations of the DNS seams. Windows build only.
#include <memory>
#include <string>

#include "dns/dns_os.h"

namespace qt::dns {

std::unique_ptr<DnsOs> MakeSystemDnsOs();
std::unique_ptr<PolicyRegistry> MakeSystemPolicyRegistry();
// Files in `folder` (UTF-8), created on first write with access for SYSTEM
// and Administrators only; a link in place of the folder or a file is never
// followed.
std::unique_ptr<BackupStore> MakeSystemBackupStore(const std::string& folder);
// The Quarnet folder under the common application data folder the shell
// reports now, or under C:\ProgramData when it cannot say.
std::string DnsDataFolder();

}  // namespace qt::dns
