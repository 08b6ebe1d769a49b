// WinINet's per-connection options of the default connection. Only the
// option list is handed over here; what goes into it is decided portably.
#include <windows.h>
#include <wininet.h>

#include <vector>

#include "base/utf_win.h"
#include "proxy/system_proxy_win.h"

namespace qt::proxy {
namespace {

class WinInetSystemProxy final : public SystemProxy {
public:
    bool Apply(const std::vector<PerConnValue>& options) override {
        // WinINet reads the strings during the call; they are kept here until
        // the next call replaces them.
        texts_.clear();
        texts_.reserve(options.size());
        std::vector<INTERNET_PER_CONN_OPTIONW> list(options.size());
        for (std::size_t i = 0; i < options.size(); ++i) {
            list[i].dwOption = static_cast<DWORD>(options[i].option);
            if (options[i].option == PerConnOption::kFlags) {
                list[i].Value.dwValue = options[i].flags;
            } else {
                texts_.push_back(Utf8ToWide(options[i].text));
                list[i].Value.pszValue = texts_.back().data();
            }
        }
        INTERNET_PER_CONN_OPTION_LISTW request{};
        request.dwSize = sizeof request;
        request.pszConnection = nullptr;  // the default (LAN) connection
        request.dwOptionCount = static_cast<DWORD>(list.size());
        request.pOptions = list.data();
        if (!::InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &request, sizeof request))
            return false;
        ::InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
        ::InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
        return true;
    }

private:
    std::vector<std::wstring> texts_;
};

}  // namespace

std::unique_ptr<SystemProxy> MakeWinInetSystemProxy() { return std::make_unique<WinInetSystemProxy>(); }

}  // namespace qt::proxy
