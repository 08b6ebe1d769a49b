#include <gtest/gtest.h>

#include "process/temp_tree.h"
#include "vpn/config_file.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace qt::vpn;
using qt::test::ReadAll;
using qt::test::TempTree;

TEST(ConfigFile, FamilyNames) {
    struct Case {
        const char* name;
        bool family;
    } cases[] = {
        {"vpn_config_active.json", true}, {"vpn_config_1.json", true},   {"vpn_config_.json", true},
        {"VPN_CONFIG_2.JSON", false},     {"vpn_config_x.txt", false},   {"vpn_config.json", false},
        {"vpn_config_", false},           {"xvpn_config_1.json", false}, {"vpn_config_1.JSON", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsGeneratedConfigName(c.name), c.family) << c.name;
}

TEST(ConfigFile, SweepThenWriteByteForByte) {
    TempTree t;
    const fs::path dir = t.Dir(kConfigFolderName);
    for (const char* f : {"vpn_config_1.json", "vpn_config_active.json", "vpn_config_.json", "VPN_CONFIG_2.JSON",
                          "vpn_config_x.txt", "other.json"})
        t.File(std::string(kConfigFolderName) + "/" + f, "old");
    t.Dir(std::string(kConfigFolderName) + "/vpn_config_y.json");

    const std::string text = "{\r\n \"a\": \"\xE2\x80\x94\"\n}";  // no trailing break, CRLF kept
    fs::path out;
    ASSERT_TRUE(WriteVpnConfigIn(t.root(), text, out));
    EXPECT_EQ(out, dir / "vpn_config_active.json");
    EXPECT_EQ(ReadAll(out), text);

    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"vpn_config_active.json", "VPN_CONFIG_2.JSON", "vpn_config_x.txt",
                                           "other.json", "vpn_config_y.json"}));

    // A second write leaves one file with the second text.
    ASSERT_TRUE(WriteVpnConfigIn(t.root(), "second", out));
    EXPECT_EQ(ReadAll(out), "second");
    // An empty text is an empty file.
    ASSERT_TRUE(WriteVpnConfigIn(t.root(), "", out));
    EXPECT_EQ(fs::file_size(out), 0u);

    DeleteVpnConfig(out);
    EXPECT_FALSE(fs::exists(out));
    DeleteVpnConfig(out);  // already gone: harmless
    DeleteVpnConfig({});
}

TEST(ConfigFile, ShortWriteIsFailure) {
    // A writer that stops taking bytes part-way must fail the whole write.
    std::string sink;
    int calls = 0;
    auto partialThenStuck = [&](const char* p, std::size_t n) -> long long {
        if (++calls > 2) return 0;
        const std::size_t take = n > 3 ? 3 : n;
        sink.append(p, take);
        return static_cast<long long>(take);
    };
    EXPECT_FALSE(WriteFully("0123456789", partialThenStuck));
    EXPECT_EQ(sink, "012345");
    EXPECT_FALSE(WriteFully("abc", [](const char*, std::size_t) -> long long { return -1; }));
    EXPECT_TRUE(WriteFully("", [](const char*, std::size_t) -> long long { return -1; }));
    std::string all;
    EXPECT_TRUE(WriteFully("abcdef", [&](const char* p, std::size_t n) -> long long {
        all.append(p, 1);
        return 1;
    }));
    EXPECT_EQ(all, "abcdef");
#if !defined(_WIN32)
    // A real device that refuses the bytes.
    EXPECT_FALSE(detail::WriteWholeFile("/dev/full", "credentials"));
#endif
}

#if !defined(_WIN32)
TEST(ConfigFile, PlantedLinksAndForeignFoldersAreRefused) {
    TempTree t;
    fs::path out;
    // The folder is a link to somewhere else.
    const fs::path elsewhere = t.Dir("elsewhere");
    fs::create_directory_symlink(elsewhere, t.Path(kConfigFolderName));
    EXPECT_FALSE(WriteVpnConfigIn(t.root(), "secret", out));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove(t.Path(kConfigFolderName));

    // The folder belongs to another account.
    const fs::path dir = t.Dir(kConfigFolderName);
    ASSERT_EQ(::chown(dir.c_str(), 4321, 4321), 0);
    EXPECT_FALSE(WriteVpnConfigIn(t.root(), "secret", out));
    ASSERT_EQ(::chown(dir.c_str(), ::geteuid(), ::getegid()), 0);

    // The file name is a dangling link: the sweep removes regular files only,
    // so it is still there when the file is opened.
    const fs::path target = t.Path("stolen.json");
    fs::create_symlink(target, dir / kActiveConfigName);
    EXPECT_FALSE(WriteVpnConfigIn(t.root(), "secret", out));
    EXPECT_FALSE(fs::exists(target));
    fs::remove(dir / kActiveConfigName);

    ASSERT_TRUE(WriteVpnConfigIn(t.root(), "secret", out));
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
}
#endif
