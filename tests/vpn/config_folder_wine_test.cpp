// The private folder on the Wine file system. Wine keeps neither owners nor
// access lists on files and does not report links as reparse points, so the
// refusals are exercised by the native build's POSIX counterpart.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "process/temp_tree.h"
#include "vpn/config_file.h"

namespace fs = std::filesystem;
using namespace qt::vpn;
using qt::test::TempTree;

namespace {

std::wstring DaclText(const fs::path& p) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(p.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return L"<unreadable>";
    wchar_t* text = nullptr;
    std::wstring out;
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                               nullptr)) {
        out = text;
        ::LocalFree(text);
    }
    ::LocalFree(sd);
    return out;
}

}  // namespace

TEST(ConfigFolderWine, CreatedWithoutAccessForOrdinaryUsers) {
    // Wine keeps no access lists on files; it reports one derived from the
    // Unix mode, which our list turns private. Ordinary users get nothing.
    TempTree t;
    fs::path out;
    ASSERT_TRUE(WriteVpnConfigIn(t.root(), "{}", out));
    const std::wstring dacl = DaclText(t.Path(kConfigFolderName));
    EXPECT_EQ(dacl.find(L";WD)"), std::wstring::npos) << dacl;
    EXPECT_EQ(dacl.find(L";BU)"), std::wstring::npos) << dacl;
    EXPECT_EQ(dacl.find(L";AU)"), std::wstring::npos) << dacl;
}
