// The real loading path under Wine: wintun.dll found in the installation
// folder, loaded with a restricted search, its exports resolved, adapter
// handles owned and closed once (a stand-in DLL records every call); and the
// stored network profiles in the real registry.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "log/log_capture.h"
#include "process/temp_tree.h"
#include "wintun/system_wintun.h"
#include "wintun/wintun_holder.h"

namespace fs = std::filesystem;
using qt::log::CapturedLogContains;
using qt::log::CapturedLogLines;

namespace {

// Reports an empty device list and a default RemoveResult, so the holder finds no existing network
// devices and these tests exercise only the library path.
class NoDevices final : public qt::wintun::NetDeviceInstaller {
public:
    std::optional<std::vector<qt::wintun::NetDevice>> ListNetDevices(std::uint32_t&) override {
        return std::vector<qt::wintun::NetDevice>{};
    }
    qt::wintun::RemoveResult RemoveDevice(const std::string&) override { return {}; }
};

// Reads the whole file as bytes; a file that does not exist gives an empty string rather than an
// error.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets a fresh temporary tree, and its "app" folder serves as the installation folder
// passed to MakeSystemWintunLibrary.
struct WintunWineTest : ::testing::Test {
    qt::test::TempTree tree;
    fs::path app = tree.Dir("app");
    NoDevices devices;

    // Clears the captured log so each test's log checks see only its own lines.
    void SetUp() override { qt::log::ClearCapturedLog(); }
    // Copies the given DLL to app/xray/wintun.dll, where the loading path looks for it;
    // overwrite_existing lets one test swap in a different library partway through.
    fs::path Install(const char* standin) {
        const fs::path target = app / "xray" / "wintun.dll";
        fs::create_directories(target.parent_path());
        fs::copy_file(standin, target, fs::copy_options::overwrite_existing);
        return target;
    }
    // The DLL under test writes one line per adapter call to this file beside itself, so the file
    // shows which calls reached the library and in what order.
    std::string Calls() { return ReadAll(app / "xray" / "wintun-standin.log"); }
    // Builds a library and a holder, asks for the adapter once, then destroys both on return, so
    // the call log also contains whatever close ran at destruction.
    bool Ensure() {
        auto library = qt::wintun::MakeSystemWintunLibrary(app);
        qt::wintun::WintunHolder holder(*library, devices, [](unsigned) {});
        return holder.EnsureAdapter();
    }
};

}  // namespace

// With no adapters file present, the log shows an open followed by a create; the second
// EnsureAdapter adds no lines, so the held handle is reused.
TEST_F(WintunWineTest, CreatesThePersistentAdapterOnceAndClosesItOnce) {
    const fs::path dll = Install(QT_WINTUN_STANDIN);
    {
        auto library = qt::wintun::MakeSystemWintunLibrary(app);
        qt::wintun::WintunHolder holder(*library, devices, [](unsigned) {});
        EXPECT_TRUE(holder.EnsureAdapter());
        EXPECT_TRUE(holder.EnsureAdapter());
        EXPECT_EQ(Calls(), "open Quarnet\ncreate Quarnet Quarnet {71756172-6E65-4E01-9A11-517561726E65}\n");
        EXPECT_TRUE(CapturedLogContains("WintunHolder: loaded " + dll.string()));
        EXPECT_TRUE(CapturedLogContains("WintunHolder: persistent Quarnet adapter ready"));
        // While the library object lives, the DLL stays loaded in this process.
        EXPECT_NE(::GetModuleHandleW(dll.wstring().c_str()), nullptr);
    }
    // Leaving the scope destroys the holder, then the library, in reverse declaration order; a
    // single close line shows the handle was closed exactly once.
    EXPECT_EQ(Calls(), "open Quarnet\ncreate Quarnet Quarnet {71756172-6E65-4E01-9A11-517561726E65}\nclose Quarnet\n");
    EXPECT_EQ(::GetModuleHandleW(dll.wstring().c_str()), nullptr) << "the library is freed with its owner";
}

TEST_F(WintunWineTest, OpensAnAdapterThatExists) {
    Install(QT_WINTUN_STANDIN);
    // Pre-registers an adapter with the same name and GUID, so the open succeeds and no create
    // appears in the log.
    std::ofstream(app / "xray" / "wintun-standin.adapters", std::ios::binary) << "Quarnet {71756172-6E65-4E01-9A11-517561726E65}\n";
    EXPECT_TRUE(Ensure());
    EXPECT_EQ(Calls(), "open Quarnet\nclose Quarnet\n");
    // The adapters file is unchanged after the close, so closing an opened adapter does not delete
    // it.
    EXPECT_EQ(ReadAll(app / "xray" / "wintun-standin.adapters"), "Quarnet {71756172-6E65-4E01-9A11-517561726E65}\n")
        << "closing an opened adapter leaves it";
}

TEST_F(WintunWineTest, LibraryFailuresAreLoggedAndTolerated) {
    // Missing, or only where a user could have put it.
    tree.Copy(QT_WINTUN_STANDIN, "cwd/xray/wintun.dll");
    // Copies go only under cwd and cwd/xray; the app folder stays empty.
    tree.Copy(QT_WINTUN_STANDIN, "cwd/wintun.dll");
    const fs::path saved = fs::current_path();
    // Switching the working folder puts those copies where a default DLL search could reach them;
    // restoring it straight after keeps later steps on the normal folder.
    fs::current_path(tree.Path("cwd"));
    EXPECT_FALSE(Ensure());
    fs::current_path(saved);
    EXPECT_TRUE(CapturedLogContains("WintunHolder: wintun.dll not found"));
    // The cwd copy wrote no call log, so it was never loaded.
    EXPECT_FALSE(fs::exists(tree.Path("cwd/xray/wintun-standin.log"))) << "never loaded from the working folder";

    // Not a library at all.
    fs::create_directories(app / "xray");
    // A text file under the expected name makes LoadLibrary itself fail, and its error is logged.
    std::ofstream(app / "xray" / "wintun.dll", std::ios::binary | std::ios::trunc) << "this is not a DLL";
    qt::log::ClearCapturedLog();
    EXPECT_FALSE(Ensure());
    EXPECT_TRUE(CapturedLogContains("WintunHolder: LoadLibrary failed: "));

    // A library without the close export: refused and unloaded again.
    const fs::path dll = Install(QT_WINTUN_STANDIN_NOCLOSE);
    qt::log::ClearCapturedLog();
    {
        // The library loads but lacks the close export, so it is rejected before any adapter call.
        auto library = qt::wintun::MakeSystemWintunLibrary(app);
        qt::wintun::WintunHolder holder(*library, devices, [](unsigned) {});
        EXPECT_FALSE(holder.EnsureAdapter());
        // After the refusal the module is already unloaded, not held until the library object is
        // destroyed.
        EXPECT_EQ(::GetModuleHandleW(dll.wstring().c_str()), nullptr);
        // Each call retries the load and logs again, which is why exactly two identical lines are
        // expected.
        EXPECT_FALSE(holder.EnsureAdapter()) << "tried again, refused again";
    }
    // Comparing the full line list also proves nothing else was logged.
    EXPECT_EQ(CapturedLogLines(), (std::vector<std::string>{"WintunHolder: missing Wintun exports",
                                                            "WintunHolder: missing Wintun exports"}));
    // No call log file means no adapter function ran.
    EXPECT_FALSE(fs::exists(app / "xray" / "wintun-standin.log")) << "no adapter call through a partial library";

    // Creation refused by the library.
    Install(QT_WINTUN_STANDIN);
    // This faults file makes the DLL refuse creation with code 5, and the holder logs that code as
    // a number.
    std::ofstream(app / "xray" / "wintun-standin-faults.txt") << "refuse-create 5\n";
    qt::log::ClearCapturedLog();
    EXPECT_FALSE(Ensure());
    EXPECT_TRUE(CapturedLogContains("WintunHolder: could not create/open Quarnet adapter: 5"));
}

// Uses the real device installer: listing must succeed (the error code is printed otherwise),
// removing an unknown device ID must not report Removed, and an empty ID gives NotOpened.
TEST(WintunWineDevices, EnumerationAndRemovalOfAnUnknownDeviceDoNotFail) {
    auto devices = qt::wintun::MakeSystemDeviceInstaller();
    std::uint32_t error = 0;
    auto list = devices->ListNetDevices(error);
    EXPECT_TRUE(list.has_value()) << "error " << error;
    auto r = devices->RemoveDevice("SWD\\Wintun\\{00000000-0000-0000-0000-0000000000FF}");
    EXPECT_NE(r.outcome, qt::wintun::RemoveOutcome::Removed);
    EXPECT_EQ(devices->RemoveDevice("").outcome, qt::wintun::RemoveOutcome::NotOpened);
}

// The stored profiles, in a private key of the real (Wine) registry.
struct ProfileRegistryTest : ::testing::Test {
    // The key name includes the process ID, so concurrent runs sharing one registry do not
    // collide; TearDown deletes the whole tree.
    std::wstring root = L"SOFTWARE\\QuarnetTest\\Profiles-" + std::to_wstring(::GetCurrentProcessId());

    void SetUp() override { qt::log::ClearCapturedLog(); }
    void TearDown() override { ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, root.c_str()); }
    // Writes ProfileName with any type and byte count, so tests can store malformed values; the
    // ASSERT_EQ returns from this helper only, not from the test.
    void Put(const wchar_t* profile, DWORD type, const void* data, DWORD bytes) {
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, (root + L"\\" + profile).c_str(), 0, nullptr, 0,
                                    KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ::RegSetValueExW(key, L"ProfileName", 0, type, static_cast<const BYTE*>(data), bytes);
        ::RegCloseKey(key);
    }
    void PutString(const wchar_t* profile, const std::wstring& name, DWORD type = REG_SZ) {
        // The byte count includes the terminating zero.
        Put(profile, type, name.c_str(), static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)));
    }
    std::wstring Get(const wchar_t* profile) {
        wchar_t buffer[1024] = {};
        // Leaves the last wchar_t of the buffer as zero, so a value stored without a terminator
        // still ends inside the buffer.
        DWORD bytes = sizeof buffer - sizeof(wchar_t);
        DWORD type = 0;
        if (::RegGetValueW(HKEY_LOCAL_MACHINE, (root + L"\\" + profile).c_str(), L"ProfileName", RRF_RT_ANY, &type,
                           buffer, &bytes) != ERROR_SUCCESS)
            return L"(unreadable)";
        // DWORD values are reported by their type, not their content.
        if (type == REG_DWORD) return L"(dword)";
        // The length is capped by the bytes returned; for {H}, 14 bytes give 7 characters even
        // without a stored zero.
        return std::wstring(buffer, wcsnlen(buffer, bytes / sizeof(wchar_t)));
    }
    // Counts captured log lines that match the text exactly.
    int Lines(const std::string& text) {
        int n = 0;
        for (const auto& l : CapturedLogLines()) n += l == text;
        return n;
    }
};

TEST_F(ProfileRegistryTest, TunnelNamedProfilesAreRenamedOthersKept) {
    // Renamed: the exact name, the name followed by a space and digits, and the unterminated copy.
    // Kept: a different suffix, different case, REG_EXPAND_SZ, a DWORD and an overlong value.
    PutString(L"{A}", L"Quarnet");
    PutString(L"{B}", L"Quarnet 3");
    PutString(L"{C}", L"Quarnet Home");
    PutString(L"{D}", L"quarnet");
    PutString(L"{E}", L"Quarnet Network");
    PutString(L"{F}", L"Quarnet", REG_EXPAND_SZ);
    const DWORD number = 7;
    Put(L"{G}", REG_DWORD, &number, sizeof number);
    // Stored without its terminating zero: still read as "Quarnet".
    Put(L"{H}", REG_SZ, L"Quarnet", 7 * sizeof(wchar_t));
    // Longer than the 512-byte buffer: cannot be read, so left alone.
    PutString(L"{I}", L"Quarnet" + std::wstring(300, L'0'));

    // Roots the store at the private test key instead of the system profiles key.
    auto store = qt::wintun::MakeSystemProfileStore(root);
    qt::wintun::RenameSystemTunnelNetworkProfile(*store);

    EXPECT_EQ(Get(L"{A}"), L"Quarnet Network");
    EXPECT_EQ(Get(L"{B}"), L"Quarnet Network");
    EXPECT_EQ(Get(L"{C}"), L"Quarnet Home");
    EXPECT_EQ(Get(L"{D}"), L"quarnet");
    EXPECT_EQ(Get(L"{E}"), L"Quarnet Network");
    EXPECT_EQ(Get(L"{F}"), L"Quarnet");
    EXPECT_EQ(Get(L"{G}"), L"(dword)");
    EXPECT_EQ(Get(L"{H}"), L"Quarnet Network");
    // 307 is 7 plus 300 characters, so the overlong value was not touched.
    EXPECT_EQ(Get(L"{I}").size(), 307u);
    // Three writes, for {A}, {B} and {H}; {E} already holds the target name and is not rewritten.
    EXPECT_EQ(Lines("WintunHolder: registry ProfileName set to Quarnet Network"), 3);

    qt::log::ClearCapturedLog();
    // A second pass finds nothing left to change, so it makes zero writes.
    qt::wintun::RenameSystemTunnelNetworkProfile(*store);
    EXPECT_EQ(Lines("WintunHolder: registry ProfileName set to Quarnet Network"), 0);
}

TEST_F(ProfileRegistryTest, MissingProfilesKeyChangesNothing) {
    // This subkey is never created.
    auto store = qt::wintun::MakeSystemProfileStore(root + L"\\absent");
    EXPECT_NO_THROW(qt::wintun::RenameSystemTunnelNetworkProfile(*store));
    EXPECT_EQ(Lines("WintunHolder: registry ProfileName set to Quarnet Network"), 0);
}

// The Network List Manager path joins and leaves the COM apartment on each
// caller's thread, as the pipe thread and the stop path call it.
TEST_F(ProfileRegistryTest, NetworkListPathOnSuccessiveThreads) {
    auto store = qt::wintun::MakeSystemProfileStore(root + L"\\absent");
    // Each thread is joined before the next starts, so the calls run on successive distinct
    // threads, followed by one call on the test thread.
    for (int i = 0; i < 20; ++i) std::thread([&] { qt::wintun::RenameSystemTunnelNetworkProfile(*store); }).join();
    qt::wintun::RenameSystemTunnelNetworkProfile(*store);
    // The test passes by reaching this point without a crash or hang.
    SUCCEED();
}
