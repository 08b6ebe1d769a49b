// Where wintun.dll is looked for: only the installation's own folders.
#include <gtest/gtest.h>

#include <fstream>

#include "process/temp_tree.h"
#include "wintun/wintun_library.h"

namespace fs = std::filesystem;
using qt::wintun::FindWintunDll;

namespace {
void Touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "MZ";
}
}  // namespace

TEST(WintunDllSearch, InstallationFoldersInOrderAndNeverTheCurrentDirectory) {
    qt::test::TempTree tree;
    const fs::path exe = tree.root() / "app";
    const fs::path cwd = tree.root() / "elsewhere";
    Touch(cwd / "xray" / "wintun.dll");
    Touch(cwd / "wintun.dll");
    Touch(tree.root() / "xray" / "wintun.dll");  // the current directory's parent
    fs::create_directories(exe);
    const fs::path saved = fs::current_path();
    fs::current_path(cwd);
    EXPECT_EQ(FindWintunDll(exe), fs::path()) << "a user-writable working folder is never searched";
    EXPECT_EQ(FindWintunDll(std::nullopt), fs::path()) << "no executable path, nothing to search";
    fs::current_path(saved);

    Touch(exe / "data" / "flutter_assets" / "xray" / "wintun.dll");
    EXPECT_EQ(FindWintunDll(exe), exe / "data" / "flutter_assets" / "xray" / "wintun.dll");
    Touch(exe / "wintun.dll");
    EXPECT_EQ(FindWintunDll(exe), exe / "wintun.dll");
    fs::create_directories(exe / "xray" / "wintun.dll");  // a folder of that name is not the library
    EXPECT_EQ(FindWintunDll(exe), exe / "wintun.dll");
    fs::remove(exe / "xray" / "wintun.dll");
    Touch(exe / "xray" / "wintun.dll");
    EXPECT_EQ(FindWintunDll(exe), exe / "xray" / "wintun.dll");
}

TEST(WintunDllSearch, AFileSystemErrorIsAMissingCandidate) {
    // A name longer than any file system allows makes the existence test fail
    // with an error rather than "not found".
    const fs::path absurd = fs::temp_directory_path() / std::string(5000, 'x');
    EXPECT_NO_THROW(EXPECT_EQ(FindWintunDll(absurd), fs::path()));
}
