// The parts of DNS leak protection that are real under Wine: the backup files
// in their folder, the registry values, and a crash and recovery that goes
// through both (the adapters themselves stay on the model).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "dns/dns_system.h"
#include "dns/smhnr_policy.h"
#include "dns_machine.h"
#include "log/log_capture.h"
#include "process/temp_tree.h"

using namespace qt::dns;
using namespace qt::dnstest;
using qt::test::TempTree;

namespace {

// Copies the UTF-8 form byte by byte, so a path with non-ASCII characters reaches the store as
// UTF-8 text.
std::string Utf8(const std::filesystem::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

// The ACEs of a protected DACL, as well-known SID names.
std::vector<std::string> ProtectedDaclOwners(const std::filesystem::path& p, bool& isProtected) {
    // Returns {"unreadable"} when the descriptor cannot be read, leaving isProtected as the caller
    // set it; a missing DACL gives an empty list.
    std::vector<std::string> out;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(p.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return {"unreadable"};
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(sd, &control, &revision);
    isProtected = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) continue;
        // The SID is taken from the ACE as an allow entry.
        PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        LPWSTR text = nullptr;
        // Stays "other" when the SID cannot be turned into text.
        std::string other = "other";
        if (::ConvertSidToStringSidW(sid, &text)) {
            other = std::filesystem::path(text).string();
            ::LocalFree(text);
        }
        out.push_back(::IsWellKnownSid(sid, WinLocalSystemSid)              ? "SYSTEM"
                      : ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ? "Administrators"
                                                                            : other);
    }
    ::LocalFree(sd);
    return out;
}

// Wine 8 answers every file's DACL with a made-up one (SYSTEM, the user,
// Everyone) whatever was set: only check rights where a set DACL reads back.
bool RuntimeKeepsFileDacls(const TempTree& t) {
    // Sets a protected DACL granting full access only to SYSTEM and Administrators on a probe
    // file, then checks that exactly those two read back.
    const auto probe = t.File("dacl-probe");
    PSECURITY_DESCRIPTOR sd = nullptr;
    // If the descriptor cannot be built, the runtime is treated as not keeping DACLs.
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1, &sd,
                                                                nullptr))
        return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    std::wstring path = probe.wstring();
    ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, dacl, nullptr);
    ::LocalFree(sd);
    bool isProtected = false;
    return ProtectedDaclOwners(probe, isProtected) == std::vector<std::string>{"SYSTEM", "Administrators"};
}

}  // namespace

TEST(DnsFilesUnderWine, FolderAndFilesForSystemAndAdministratorsOnlyAndWholeReplacement) {
    TempTree t;
    const auto folder = t.Path("Quarnet");
    auto store = MakeSystemBackupStore(Utf8(folder));
    std::string content;
    // Nothing has been written yet, so the read reports Missing.
    EXPECT_EQ(store->Read(kDnsBackupFile, content, kMaxBackupBytes), FileRead::Missing);
    EXPECT_TRUE(store->Remove(kDnsBackupFile)) << "absent counts as removed";

    ASSERT_TRUE(store->Write(kDnsBackupFile, "v1\n0\n"));
    // The rights are checked only where the probe showed that a set DACL reads back.
    if (RuntimeKeepsFileDacls(t)) {
        bool isProtected = false;
        EXPECT_EQ(ProtectedDaclOwners(folder, isProtected), (std::vector<std::string>{"SYSTEM", "Administrators"}));
        EXPECT_TRUE(isProtected);
        isProtected = false;
        EXPECT_EQ(ProtectedDaclOwners(folder / kDnsBackupFile, isProtected),
                  (std::vector<std::string>{"SYSTEM", "Administrators"}));
        EXPECT_TRUE(isProtected);
    } else {
        std::printf("note: this runtime does not keep file DACLs; the folder and file rights are not checked here\n");
    }

    // A new file left by a write that died before its rename is no obstacle.
    std::ofstream(folder / (std::string(kDnsBackupFile) + ".new"), std::ios::binary) << "v1\n9\ntorn";
    // The stale ".new" file from the line above must not stop this write.
    ASSERT_TRUE(store->Write(kDnsBackupFile, "v1\n1\nEthernet\n2\n1\n0\n0\n1\n0\n"));
    ASSERT_EQ(store->Read(kDnsBackupFile, content, kMaxBackupBytes), FileRead::Ok);
    EXPECT_EQ(content, "v1\n1\nEthernet\n2\n1\n0\n0\n1\n0\n");
    // Exactly one entry remains, so the stale ".new" file did not stay behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);

    // The 10-byte limit is smaller than the content, so the read fails as too large and returns
    // nothing.
    EXPECT_EQ(store->Read(kDnsBackupFile, content, 10), FileRead::TooLarge);
    EXPECT_TRUE(content.empty());
    // A folder under the marker's name is reported as not a file and does not count as the marker.
    std::filesystem::create_directory(folder / kSmhnrMarkerFile);
    EXPECT_EQ(store->Read(kSmhnrMarkerFile, content, 10), FileRead::NotAFile);
    EXPECT_FALSE(store->Exists(kSmhnrMarkerFile)) << "a folder is not the marker";
    EXPECT_TRUE(store->Remove(kDnsBackupFile));
    EXPECT_FALSE(store->Exists(kDnsBackupFile));

    // A file where the folder belongs: nothing is written through it.
    const auto blocked = t.File("Blocked", "not a folder");
    EXPECT_FALSE(MakeSystemBackupStore(Utf8(blocked))->Write(kDnsBackupFile, "v1\n0\n"));
}

TEST(DnsFilesUnderWine, DataFolderIsUnderTheCommonApplicationData) {
    const std::string folder = DnsDataFolder();
    // Eight characters is the length of a backslash followed by "Quarnet".
    EXPECT_TRUE(folder.size() > 8 && folder.substr(folder.size() - 8) == "\\Quarnet") << folder;
    // Must be a full path starting with a drive.
    EXPECT_NE(folder.find(":\\"), std::string::npos) << folder;
}

TEST(DnsRegistryUnderWine, DwordValuesAndTheirAbsence) {
    auto reg = MakeSystemPolicyRegistry();
    const std::string key = "SOFTWARE\\QuarnetTest\\Policy";
    // Clears anything left by an earlier run; the result does not matter here.
    reg->DeleteValue(key, "Number");
    EXPECT_FALSE(reg->ReadDword(key, "Number"));
    EXPECT_TRUE(reg->DeleteValue(key, "Number")) << "absent counts as deleted";
    // A key that does not exist also counts as deleted.
    EXPECT_TRUE(reg->DeleteValue("SOFTWARE\\QuarnetTest\\NoSuchKey", "Number"));
    ASSERT_TRUE(reg->WriteDword(key, "Number", 7));
    EXPECT_EQ(reg->ReadDword(key, "Number"), 7u);
    HKEY k = nullptr;
    // A string value is written straight through the Win32 API, bypassing the wrapper; 4 bytes are
    // the UTF-16 "1" and its terminator.
    ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QuarnetTest\\Policy", 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
    ::RegSetValueExW(k, L"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"1"), 4);
    ::RegCloseKey(k);
    EXPECT_FALSE(reg->ReadDword(key, "Text")) << "a value of another type counts as absent";
    EXPECT_TRUE(reg->DeleteValue(key, "Number"));
    EXPECT_FALSE(reg->ReadDword(key, "Number"));
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QuarnetTest");
}

// The process dies at every step of an apply; the real policy values and the
// real files, with the adapters on the model, come back with the next start.
TEST(DnsRecoveryUnderWine, KilledAtEveryStepOfTheApplyThenRecovered) {
    auto reg = MakeSystemPolicyRegistry();
    // The policy starts at 0 with the parallel value absent, and recovery must bring back exactly
    // that.
    reg->WriteDword(kSmhnrKey, kSmhnrValue, 0);
    reg->DeleteValue(kParallelKey, kParallelValue);
    TempTree t;
    auto store = MakeSystemBackupStore(Utf8(t.Path("Quarnet")));
    qt::fakes::RecordingDnsGuard guard;
    std::atomic<bool> running{true};
    qt::vpn::DnsApplyRequest request;
    request.tunnelAdapterName = "Quarnet";
    request.tunnelDnsServers = {"9.9.9.9", "149.112.112.112"};
    request.running = &running;

    // at == 0 counts the steps of a whole apply and kills nothing.
    int steps = 0;
    // The bound is read on every pass: it starts at 1, and once the unarmed pass has set the step
    // count, it grows to that count plus one.
    for (int at = 0; at <= steps + 1; ++at) {
        // A fresh model for each run, while the registry and the files are real and shared, so
        // each recovery must clear them entirely.
        qt::fakes::NetworkModel model;
        BuildMachine(model);
        const auto before = Physical(model.Snapshot());
        {
            DyingProcess p(model, model, *reg, *store, guard);
            p.kill.Arm(at);
            p.dns.Apply(request);
            if (at == 0) {
                steps = p.kill.steps;
                // A whole apply leaves the adapter backup on disk and the policy value at 1.
                EXPECT_TRUE(store->Exists(kDnsBackupFile));
                EXPECT_EQ(reg->ReadDword(kSmhnrKey, kSmhnrValue), 1u);
            }
        }
        // A new object over the same registry and store runs the start-up recovery.
        DnsLeakProtection next(DnsProtectionDeps{model, model, *reg, *store, guard});
        next.RecoverOrphanedState({});
        EXPECT_EQ(qt::fakes::DiffStates(before, Physical(model.Snapshot())), "") << "killed at step " << at;
        EXPECT_EQ(reg->ReadDword(kSmhnrKey, kSmhnrValue), 0u) << "killed at step " << at;
        EXPECT_FALSE(reg->ReadDword(kParallelKey, kParallelValue)) << "killed at step " << at;
        for (const char* f : {kDnsBackupFile, kSmhnrBackupFile, kSmhnrMarkerFile})
            EXPECT_FALSE(store->Exists(f)) << f << " after a kill at step " << at;
    }
    EXPECT_GT(steps, 10);
    // Deletes the test's value so the real registry is left clean.
    reg->DeleteValue(kSmhnrKey, kSmhnrValue);
}

TEST(DnsSystemUnderWine, AdapterListAndResolverFlushDoNotFail) {
    auto os = MakeSystemDnsOs();
    const AdapterDnsRead read = os->ReadDnsAdapters();
    // Reading the real adapters must not fail, and every IPv4 server it returns must be dotted.
    EXPECT_NE(read.status, AdapterDnsRead::Status::ReadFailed);
    for (const auto& a : read.adapters)
        for (const auto& s : a.dnsV4) EXPECT_TRUE(qt::IsDottedIpv4(s)) << s;
    // Flushing the resolver cache must complete without a crash.
    os->FlushResolverCache();
}
