/*
 * Checks which caller executable paths count as lying directly in the install folder.
 */
#include <gtest/gtest.h>

#include "ipc/install_directory.h"

using namespace qt::ipc;

// The caller's folder is everything before its last '\\' or '/'. It is compared with the install
// folder ignoring letter case but not separators. A subfolder, a sibling that shares a prefix, or
// a path with no folder is refused.
TEST(InstallDirectory, CallerMustLieDirectlyInTheServiceFolder) {
    const std::u16string install = u"C:\\Program Files\\Quarnet";
    struct Case {
        std::u16string image;
        bool admitted;
        const char* why;
    } cases[] = {
        {u"C:\\Program Files\\Quarnet\\quar_net.exe", true, "same folder"},
        {u"c:\\PROGRAM FILES\\quarnet\\Quar_Net.exe", true, "letter case differs"},
        {u"C:\\Program Files\\Quarnet\\sub\\quar_net.exe", false, "subfolder"},
        {u"C:\\Program Files\\Quarnet2\\quar_net.exe", false, "sibling with longer name"},
        {u"C:\\Program Files\\Quar\\quar_net.exe", false, "prefix of the install folder"},
        {u"C:\\Program Files\\Quarnet/quar_net.exe", true, "forward slash as last separator"},
        {u"C:/Program Files/Quarnet/quar_net.exe", false, "separators compared as they are"},
        {u"quar_net.exe", false, "no folder at all"},
        {u"", false, "empty path"},
    };
    for (const auto& c : cases) EXPECT_EQ(IsDirectlyInDirectory(install, c.image), c.admitted) << c.why;
}

// An empty install folder matches nothing, even an image whose folder part is also empty.
TEST(InstallDirectory, UnknownInstallFolderAdmitsNobody) {
    EXPECT_FALSE(IsDirectlyInDirectory(u"", u"\\quar_net.exe"));
    EXPECT_FALSE(IsDirectlyInDirectory(u"", u"quar_net.exe"));
}

// Either separator ends the folder part. A leading separator gives an empty folder, and no
// separator gives no value.
TEST(InstallDirectory, DirectoryPartTakesLastSeparator) {
    EXPECT_EQ(*DirectoryPart(u"a\\b/c\\d.exe"), u"a\\b/c");
    EXPECT_EQ(*DirectoryPart(u"\\x"), u"");
    EXPECT_FALSE(DirectoryPart(u"x.exe").has_value());
}
