// Adapter DNS neutralization and its undo on the model of Windows networking:
// the machine must come back exactly, whether the session ends normally, the
// process dies at any step, or the machine changes in between.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "dns/dns_leak_protection.h"
#include "dns_machine.h"
#include "log/log_capture.h"

using namespace qt::fakes;
using namespace qt::dnstest;
using qt::dns::AdapterDnsBackup;
using qt::dns::DnsLeakProtection;
using qt::log::CapturedLogContains;
using qt::log::CountCapturedLines;
using qt::log::CapturedLogLines;

namespace {

// Keeps only the adapter names, in file order, of the records the parser returns, so a test can
// check which records are still owed without matching the whole file text.
std::vector<std::string> ParseDnsBackupNames(const std::string& text) {
    std::vector<std::string> names;
    for (const auto& r : qt::dns::ParseDnsBackup(text).records) names.push_back(r.name);
    return names;
}

// The state without one adapter and its routes, for machines whose adapter
// came back under a new index.
NetworkState Without(NetworkState s, const std::string& name) {
    // Routes go first because they are found by the adapter's index, which is lost once the
    // adapter is erased; every adapter carrying that name has its routes dropped.
    for (const auto& a : s.adapters)
        if (a.name == name) std::erase_if(s.routes, [&](const ModelRoute& r) { return r.ifIndex == a.ifIndex; });
    std::erase_if(s.adapters, [&](const ModelAdapter& a) { return a.name == name; });
    return s;
}

// One machine model serves three of the dependencies, the backup files live in memory and the
// guard only records its calls, so every effect of a session can be read back afterwards.
struct DnsProtectionTest : ::testing::Test {
    NetworkModel model;
    MemoryBackupStore files;
    RecordingDnsGuard guard;
    // Each request points at this flag, and clearing it asks a running apply to stop; tests that
    // clear it set it back before the next apply.
    std::atomic<bool> running{true};
    NetworkState baseline;

    void SetUp() override {
        qt::log::ClearCapturedLog();
        BuildMachine(model);
        // Taken after the machine is built and before any connect, so every residue check compares
        // against the untouched machine.
        baseline = model.Snapshot();
    }
    qt::vpn::DnsApplyRequest Request(std::vector<std::string> dns = {"9.9.9.9", "149.112.112.112"}) {
        qt::vpn::DnsApplyRequest r;
        r.tunnelAdapterName = "Quarnet";
        r.tunnelDnsServers = std::move(dns);
        r.xrayPath = "C:/q/xray/xray.exe";
        // The request keeps a pointer to the fixture's flag, so it must not outlive the fixture.
        r.running = &running;
        return r;
    }
    std::unique_ptr<DnsLeakProtection> NewProcess() {
        // Each call builds a new object over the same model, files and guard, so a later one sees
        // exactly what an earlier one left behind, as a restarted process would.
        return std::make_unique<DnsLeakProtection>(qt::dns::DnsProtectionDeps{model, model, model, files, guard});
    }
    // Empty steps: recovery runs none of the tunnel clean-up hooks here.
    void Recover(DnsLeakProtection& dns) { dns.RecoverOrphanedState({}); }
    std::string Residue() {
        // Any file still in the store counts as residue, so an empty result means the physical
        // adapters, their routes and the store are all back as they were.
        std::string out = DiffStates(Physical(baseline), Physical(model.Snapshot()));
        for (const auto& [name, content] : files.Files()) out += "file " + name + "\n";
        return out;
    }
    std::vector<std::string> Lines(const std::string& needle) {
        std::vector<std::string> out;
        // Filters the model's recorded command lines by substring, to check exactly which commands
        // ran and how often.
        for (const auto& l : model.CommandLines())
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
};

}  // namespace

TEST_F(DnsProtectionTest, ApplyNeutralizesPhysicalAdaptersAndStopPutsEveryOneBackExactly) {
    auto dns = NewProcess();
    ASSERT_TRUE(dns->Apply(Request()));

    // Every connected physical adapter gets the stub as its only IPv4 server and a fixed manual
    // metric of 5000.
    for (const char* name : {"Ethernet", "Wi-Fi", kUtf8Name}) {
        auto a = model.Adapter(name);
        EXPECT_EQ(a->dnsV4, std::vector<std::string>{"127.0.0.1"}) << name;
        EXPECT_EQ(a->interfaceMetric, 5000u) << name;
        EXPECT_FALSE(a->automaticMetric) << name;
    }
    EXPECT_EQ(model.Adapter(kUtf8Name)->dnsV6, std::vector<std::string>{"fd00::53"})
        << "IPv6 DNS that could not be put back is left alone";
    // The whole adapter record from the baseline is compared, so not a single field may have
    // changed.
    EXPECT_EQ(model.Adapter("Ethernet 3"), Physical(baseline).adapters[3]) << "a disconnected adapter is not touched";
    EXPECT_EQ(model.Adapter("Loopback Pseudo-Interface 1")->interfaceMetric, 75u);
    EXPECT_EQ(model.Adapter("Quarnet")->dnsV4, (std::vector<std::string>{"9.9.9.9", "149.112.112.112"}));
    // Both policy values read 1 while the session runs.
    EXPECT_EQ(model.ReadDword(qt::dns::kSmhnrKey, qt::dns::kSmhnrValue), 1u);
    EXPECT_EQ(model.ReadDword(qt::dns::kParallelKey, qt::dns::kParallelValue), 1u);
    EXPECT_TRUE(guard.Installed());
    EXPECT_EQ(guard.Luid(), model.Adapter("Quarnet")->luid);
    // The install call carries the tunnel's LUID, the executable path and the servers joined by
    // commas.
    EXPECT_EQ(guard.Calls().back(), "Install " + std::to_string(guard.Luid()) + " C:/q/xray/xray.exe 9.9.9.9,149.112.112.112");
    // Each adapter's record reached the disk before it changed: 1, 2, 3, and the final write.
    EXPECT_EQ(CountCapturedLines("dns-leak: persisted 1 adapter"), 1);
    EXPECT_EQ(CountCapturedLines("dns-leak: persisted 2 adapter"), 1);
    EXPECT_EQ(CountCapturedLines("dns-leak: persisted 3 adapter"), 2);
    EXPECT_TRUE(CapturedLogContains("dns-leak: neutralized DNS on Wi-Fi (2 v4 server(s) saved)"));
    EXPECT_TRUE(CapturedLogContains("dns-leak: Quarnet OS DNS set to 9.9.9.9 / 149.112.112.112"));
    // The second line is the record count, 3 here, and each record starts with its adapter name;
    // the disconnected adapter, the loopback and the tunnel have no record.
    EXPECT_EQ(files.Content("dns_restore.v1"),
              "v1\n3\nEthernet\n2\n1\n1\n25\n1\n2\n192.168.1.1\n192.168.1.2\n"
              "Wi-Fi\n3\n0\n1\n40\n0\n2\n1.1.1.1\n8.8.8.8\n"
              "B\xC3\xBC" "ro LAN\n4\n0\n1\n15\n1\n1\n10.0.0.53\n");

    // The guard comes off first, then the SMHNR policy, then the adapter restore, which runs on
    // its own thread and is waited for here.
    dns->RemoveGuard();
    dns->RestoreSmhnr();
    dns->StartRestore();
    dns->WaitForRestore(5000);
    EXPECT_EQ(Residue(), "");
    EXPECT_FALSE(guard.Installed());
    // The hand-set servers come back as they were, in order; DHCP DNS goes back to DHCP.
    EXPECT_EQ(Lines("name=\"Wi-Fi\" static 1.1.1.1"), std::vector<std::string>{
                  "netsh interface ipv4 set dns name=\"Wi-Fi\" static 1.1.1.1 primary validate=no"});
    EXPECT_EQ(Lines("name=\"Wi-Fi\" 8.8.8.8"), std::vector<std::string>{
                  "netsh interface ipv4 add dns name=\"Wi-Fi\" 8.8.8.8 index=2 validate=no"});
    // No IPv6 DNS command is issued at all, since no IPv6 server was ever changed.
    EXPECT_TRUE(Lines("ipv6 set dns").empty());
    // One line per saved record, three in all.
    EXPECT_EQ(CountCapturedLines("dns-leak: restored DNS on "), 3);
}

TEST_F(DnsProtectionTest, TunnelDnsTakesThreeServersAndOnlyDottedAddressesReachNetsh) {
    auto dns = NewProcess();
    ASSERT_TRUE(dns->Apply(Request({"1.0.0.1", "009.9.9.9", "8.8.4.4", "208.67.222.222", "4.2.2.2"})));
    EXPECT_EQ(model.Adapter("Quarnet")->dnsV4, (std::vector<std::string>{"1.0.0.1", "8.8.4.4", "208.67.222.222"}));
    EXPECT_EQ(Lines("009.9.9.9"), std::vector<std::string>{});
    EXPECT_EQ(Lines("name=\"Quarnet\" 208.67.222.222 index=3").size(), 1u);
    // The guard still gets all four usable servers in order, not just the three set on the
    // adapter.
    EXPECT_EQ(guard.Calls().back().substr(guard.Calls().back().rfind(' ') + 1), "1.0.0.1,8.8.4.4,208.67.222.222,4.2.2.2");

    auto other = NewProcess();
    // Neither server is usable (a host name and an octet with a leading zero), so this apply is
    // refused before anything changes.
    EXPECT_FALSE(other->Apply(Request({"dns.example", "1.2.3.04"})));
    EXPECT_TRUE(CapturedLogContains("dns-leak: no usable tunnel DNS server"));
    dns->StartRestore();
    dns->WaitForRestore(100);
    other->StartRestore();
    other->WaitForRestore(100);
    // Both objects are restored, and the refused one must have left nothing behind either.
    EXPECT_EQ(Residue(), "");
}

TEST_F(DnsProtectionTest, RefusalsLeaveTheMachineAlone) {
    struct Case {
        const char* what;
        std::function<void(DnsProtectionTest&, qt::vpn::DnsApplyRequest&)> arrange;
        const char* line;
    };
    // Each case changes the fixture or the request before the apply; a null line means no log line
    // is checked.
    const std::vector<Case> cases = {
        {"unsafe tunnel name", [](auto&, auto& r) { r.tunnelAdapterName = "Quarnet\" & calc"; },
         "dns-leak: refusing unsafe Quarnet adapter name for netsh"},
        {"stop before start", [](auto& t, auto&) { t.running = false; }, nullptr},
        {"backup present but unreadable",
         [](auto& t, auto&) {
             // A backup that exists but cannot be read must stop the apply, since its records may
             // still be owed.
             t.files.Put("dns_restore.v1", "v1\n0\n");
             t.files.SetUnreadable("dns_restore.v1", true);
         },
         "dns-leak: DNS backup present but unreadable \xE2\x80\x94 adapters left unchanged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qt::log::ClearCapturedLog();
        // The stop case clears the flag and every case expects its own log line, so both are reset
        // per case.
        running = true;
        auto dns = NewProcess();
        auto request = Request();
        c.arrange(*this, request);
        EXPECT_FALSE(dns->Apply(request));
        if (c.line) {
            EXPECT_TRUE(CapturedLogContains(c.line));
        }
        // Compares full snapshots rather than the physical view, so even the tunnel adapter and
        // the registry must be untouched.
        EXPECT_EQ(DiffStates(baseline, model.Snapshot()), "");
        // Cleared for every case; only the unreadable case ever set it.
        files.SetUnreadable("dns_restore.v1", false);
        // Even a restore on this object must leave the unreadable file as it was; it is removed
        // afterwards so the next case starts without it.
        if (std::string(c.what) == "backup present but unreadable") {
            EXPECT_EQ(files.Content("dns_restore.v1"), "v1\n0\n") << "never overwritten or deleted";
            dns->StartRestore();
            dns->WaitForRestore(100);
            EXPECT_EQ(files.Content("dns_restore.v1"), "v1\n0\n");
            files.Remove("dns_restore.v1");
        }
    }
}

// The process dies at each step of the apply, then at each step of the
// restore; a fresh process's start-up recovery must leave the machine as it
// was before the connect, with no file behind.
TEST_F(DnsProtectionTest, KilledAtEveryStepThenRecoveredLeavesNoResidue) {
    // How many steps a full apply and a full restore take.
    int applySteps = 0, restoreSteps = 0;
    {
        DyingProcess p(model, files, guard);
        ASSERT_TRUE(p.dns.Apply(Request()));
        applySteps = p.kill.steps;
        // Re-armed with 0 so nothing dies during the restore, whose steps are then counted.
        p.kill.Arm(0);
        p.dns.RemoveGuard();
        p.dns.RestoreSmhnr();
        p.dns.StartRestore();
        p.dns.WaitForRestore(5000);
        restoreSteps = p.kill.steps;
        ASSERT_EQ(Residue(), "");
    }
    // These floors make sure the counter really sees the work, so the loops below try many
    // distinct kill points.
    ASSERT_GT(applySteps, 10);
    ASSERT_GT(restoreSteps, 5);

    // One table row per run; "SEE FAILURE" marks the row whose expectation fails below.
    std::printf("| phase | kill at step | adapters restored by recovery | residue |\n|---|---|---|---|\n");
    auto run = [&](bool inRestore, int at) {
        qt::log::ClearCapturedLog();
        {
            DyingProcess p(model, files, guard);
            // For a kill during the restore, the apply first runs to the end unarmed; for a kill
            // during the apply, the counter is armed before it starts and its result is ignored.
            if (inRestore) {
                ASSERT_TRUE(p.dns.Apply(Request()));
                p.kill.Arm(at);
                p.dns.RemoveGuard();
                p.dns.RestoreSmhnr();
                p.dns.StartRestore();
                p.dns.WaitForRestore(5000);
            } else {
                p.kill.Arm(at);
                p.dns.Apply(Request());
            }
        }  // the dead process is abandoned
        guard.Remove();  // its filters vanished with its session
        qt::log::ClearCapturedLog();
        // The number of restored lines shows how many adapters the start-up recovery itself had to
        // put back.
        auto fresh = NewProcess();
        Recover(*fresh);
        const std::string residue = Residue();
        std::printf("| %s | %d | %d | %s |\n", inRestore ? "restore" : "apply", at,
                    CountCapturedLines("dns-leak: restored DNS on "), residue.empty() ? "none" : "SEE FAILURE");
        EXPECT_EQ(residue, "") << (inRestore ? "restore" : "apply") << " killed at step " << at;
    };
    // Going one step past the count means the last run is never killed: the apply finishes and
    // recovery must undo a whole session, or the restore finishes and recovery must find nothing
    // owed.
    for (int at = 1; at <= applySteps + 1; ++at) run(false, at);
    for (int at = 1; at <= restoreSteps + 1; ++at) run(true, at);
}

TEST_F(DnsProtectionTest, TwoConnectsInARowAndARestoreStillRunningWhenTheNextStartComes) {
    auto dns = NewProcess();
    ASSERT_TRUE(dns->Apply(Request()));
    dns->StartRestore();
    dns->WaitForRestore(5000);
    ASSERT_EQ(Residue(), "");
    // The same object connects again after a completed restore and stubs the adapters once more.
    ASSERT_TRUE(dns->Apply(Request()));
    EXPECT_EQ(model.Adapter("Ethernet")->dnsV4, std::vector<std::string>{"127.0.0.1"});

    // The restore of the second session is held at its first command while
    // the third connect arrives: the connect waits, and never saves the stub
    // as an adapter's previous DNS.
    std::promise<void> release;
    // Shared so the hook can wait on it from the restore thread, while "reached" tells the test
    // that thread has got to its first command.
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> reached;
    std::atomic<bool> holding{true};
    model.SetCommandHook([&](const std::string& line) {
        // The exchange lets only the first command of the restore block; every later command runs
        // straight through.
        if (holding.exchange(false)) {
            reached.set_value();
            released.wait();
        }
    });
    dns->StartRestore();
    reached.get_future().wait();
    // The held restore is still counted as pending.
    EXPECT_EQ(dns->PendingRestores(), 1);
    // The third connect runs on its own thread so the test can see that it waits.
    auto third = std::async(std::launch::async, [&] { return dns->Apply(Request()); });
    // Still blocked after 50 ms, so the apply does not start while a restore is pending.
    EXPECT_EQ(third.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(third.get());
    model.SetCommandHook(nullptr);
    // Had the connect read the adapters while they were still stubbed, a saved record would hold
    // the stub as the adapter's previous DNS.
    for (const auto& r : dns->Saved()) EXPECT_NE(r.servers, std::vector<std::string>{"127.0.0.1"}) << r.name;
    dns->StartRestore();
    dns->WaitForRestore(5000);
    EXPECT_EQ(dns->PendingRestores(), 0);
    EXPECT_EQ(Residue(), "");
}

TEST_F(DnsProtectionTest, VanishedAdapterStaysOwedAndNewAdapterIsLeftAlone) {
    auto dns = NewProcess();
    ASSERT_TRUE(dns->Apply(Request()));
    // A copy of the stubbed adapter, kept to bring it back later.
    const ModelAdapter wifiStubbed = *model.Adapter("Wi-Fi");
    ASSERT_TRUE(model.RemoveAdapter("Wi-Fi"));
    // This adapter appears during the session and has no record, so the restore must leave it
    // exactly as it is.
    ModelAdapter usb;
    usb.name = "USB Ethernet";
    usb.dhcpDnsV4 = {"192.168.8.1"};
    usb.dnsV4 = {"192.168.8.1"};
    model.AddAdapter(usb);
    const ModelAdapter usbBefore = *model.Adapter("USB Ethernet");

    dns->StartRestore();
    dns->WaitForRestore(5000);
    EXPECT_EQ(*model.Adapter("USB Ethernet"), usbBefore);
    EXPECT_TRUE(CapturedLogContains("dns-leak: restore of Wi-Fi incomplete \xE2\x80\x94 kept for the next recovery"));
    EXPECT_FALSE(CapturedLogContains("dns-leak: restored DNS on Wi-Fi"));
    EXPECT_EQ(files.Content("dns_restore.v1"), "v1\n1\nWi-Fi\n3\n0\n1\n40\n0\n2\n1.1.1.1\n8.8.8.8\n")
        << "only the record that could not be restored stays";

    // The adapter comes back (under a new index, still stubbed): the next
    // start restores it, metric included, and the file goes.
    ModelAdapter back = wifiStubbed;
    // Cleared before it is added again, so recovery can only find it by its name.
    back.ifIndex = 0;
    back.luid = 0;
    model.AddAdapter(back);
    auto next = NewProcess();
    Recover(*next);
    // Removed because it is not in the baseline and would show up as residue.
    model.RemoveAdapter("USB Ethernet");
    // Wi-Fi is left out of the whole-state diff because its index and routes have changed; its DNS
    // and metric fields are compared one by one below.
    EXPECT_EQ(DiffStates(Without(Physical(baseline), "Wi-Fi"), Without(Physical(model.Snapshot()), "Wi-Fi")), "");
    ModelAdapter wifi = *model.Adapter("Wi-Fi");
    const ModelAdapter wifiBefore = Physical(baseline).adapters[1];
    EXPECT_EQ(wifi.dnsV4, wifiBefore.dnsV4);
    EXPECT_EQ(wifi.dnsV4Static, wifiBefore.dnsV4Static);
    EXPECT_EQ(wifi.interfaceMetric, wifiBefore.interfaceMetric);
    EXPECT_EQ(wifi.automaticMetric, wifiBefore.automaticMetric);
    // The owed record was restored, so the backup file is gone.
    EXPECT_TRUE(files.Files().empty());
}

TEST_F(DnsProtectionTest, FailedCommandsKeepTheRecordAndAreNeverLoggedAsDone) {
    auto dns = NewProcess();
    // Only the first matching command fails: the Ethernet stub is not applied.
    model.FailCommandsContaining("name=\"Ethernet\" static 127.0.0.1", 1);
    // A single adapter failing does not fail the whole apply.
    ASSERT_TRUE(dns->Apply(Request()));
    EXPECT_TRUE(CapturedLogContains("dns-leak: could not point DNS on Ethernet at the stub"));
    EXPECT_FALSE(CapturedLogContains("dns-leak: neutralized DNS on Ethernet "));

    // Fails in the restore and again when the next connect retries it.
    model.FailCommandsContaining("name=\"Wi-Fi\" 8.8.8.8", 2);
    dns->StartRestore();
    dns->WaitForRestore(5000);
    EXPECT_FALSE(CapturedLogContains("dns-leak: restored DNS on Wi-Fi"));
    // Ethernet and the third adapter were restored, so only the Wi-Fi record stays owed.
    EXPECT_EQ(ParseDnsBackupNames(files.Content("dns_restore.v1")), std::vector<std::string>{"Wi-Fi"});

    // The next connect restores what is owed first and keeps the true record.
    ASSERT_TRUE(dns->Apply(Request()));
    // The owed record comes first and keeps its original servers, not the half-restored ones the
    // adapter now shows.
    ASSERT_EQ(dns->Saved().size(), 3u);
    EXPECT_EQ(dns->Saved()[0].name, "Wi-Fi");
    EXPECT_EQ(dns->Saved()[0].servers, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
    dns->StartRestore();
    dns->WaitForRestore(5000);
    EXPECT_EQ(Residue(), "");
}

TEST_F(DnsProtectionTest, NoAdapterChangesWithoutItsRecordOnDisk) {
    // Every write of the store fails from here on.
    files.failWrites = true;
    auto dns = NewProcess();
    EXPECT_TRUE(dns->Apply(Request())) << "the guard still blocks DNS outside the tunnel";
    // Each of the three adapters is skipped because its record could not be written first.
    EXPECT_EQ(CountCapturedLines("dns-leak: DNS backup not on disk \xE2\x80\x94 leaving "), 3);
    EXPECT_TRUE(CapturedLogContains("dns-guard: SMHNR backup not written \xE2\x80\x94 policy left unchanged"));
    // Only the physical view is compared, since the tunnel's DNS and the guard may still change
    // without a backup.
    EXPECT_EQ(DiffStates(Physical(baseline), Physical(model.Snapshot())), "");
    // Writes work again so the restore can clear whatever the session did set.
    files.failWrites = false;
    dns->StartRestore();
    dns->WaitForRestore(100);
}

TEST_F(DnsProtectionTest, StopBetweenAdaptersLeavesTheFirstOwedAndRestorable) {
    auto dns = NewProcess();
    // Clears the flag as soon as the Ethernet stub command runs, so the apply stops after its
    // first adapter has changed.
    model.SetCommandHook([&](const std::string& line) {
        if (line.find("name=\"Ethernet\" static 127.0.0.1") != std::string::npos) running = false;
    });
    EXPECT_FALSE(dns->Apply(Request()));
    model.SetCommandHook(nullptr);
    EXPECT_TRUE(CapturedLogContains("dns-leak: aborted mid-apply (stop requested)"));
    // Only the adapter that actually changed is recorded, and the restore still puts it back.
    EXPECT_EQ(dns->Saved().size(), 1u);
    EXPECT_EQ(model.Adapter("Ethernet")->dnsV4, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(model.Adapter("Wi-Fi")->dnsV4, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
    dns->StartRestore();
    dns->WaitForRestore(5000);
    EXPECT_EQ(Residue(), "");
}

TEST_F(DnsProtectionTest, MetricGoesBackOnlyToTheAdapterCarryingTheSavedName) {
    auto dns = NewProcess();
    ASSERT_TRUE(dns->Apply(Request()));
    // Ethernet is replaced by another adapter that gets its index.
    const std::uint32_t index = model.Adapter("Ethernet")->ifIndex;
    model.RemoveAdapter("Ethernet");
    ModelAdapter other;
    other.name = "Ethernet 4";
    other.ifIndex = index;
    other.interfaceMetric = 60;
    model.AddAdapter(other);
    dns->StartRestore();
    dns->WaitForRestore(5000);
    // The saved metric is not put onto another adapter just because it holds the same index.
    EXPECT_EQ(model.Adapter("Ethernet 4")->interfaceMetric, 60u);
    // The Ethernet record stays owed because no adapter of that name could be restored.
    EXPECT_EQ(ParseDnsBackupNames(files.Content("dns_restore.v1")), std::vector<std::string>{"Ethernet"});
}

TEST_F(DnsProtectionTest, HostileOrDamagedBackupNeverCrashesRecovery) {
    // One complete, valid Ethernet record, used to build the damaged files below.
    const std::string good = "Ethernet\n2\n1\n0\n0\n1\n0\n";
    struct Case {
        std::string what, content, line;
        bool restores;
        bool staysOnDisk;
    };
    // Each case gives the file, the log line it expects (empty: none checked), whether Ethernet
    // gets restored and whether the file stays; in every case here the file stays exactly when
    // nothing was restored.
    const std::vector<Case> cases = {
        {"other version", "v2\n1\n" + good, "dns-leak: unknown DNS backup version", false, true},
        {"empty", "", "dns-leak: unknown DNS backup version", false, true},
        {"giant", "v1\n1\n" + good + std::string(2 << 20, 'x') + "\n", "dns-leak: DNS backup too large", false, true},
        {"count far too large", "v1\n99999999999\n" + good, "dns-leak: DNS backup damaged", true, false},
        {"count beyond 64 bits", "v1\n999999999999999999999\n" + good, "dns-leak: DNS backup damaged", false, true},
        {"torn in a record", "v1\n2\n" + good + "Wi-Fi\n3\n0", "dns-leak: DNS backup damaged", true, false},
        {"unparsable number", "v1\n1\nEthernet\n2\nyes\n0\n0\n1\n0\n", "dns-leak: DNS backup damaged", false, true},
        {"shell characters in a name", "v1\n2\nEvil & calc\n7\n1\n0\n0\n1\n0\n" + good,
         "dns-leak: rejected unsafe adapter name from DNS backup", true, false},
        {"server lines are not addresses", "v1\n1\nEthernet\n2\n0\n0\n0\n1\n2\n1.1.1.1 & x\n192.168.1.1\n", "", true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qt::log::ClearCapturedLog();
        // Ethernet is stubbed before each case so that a restore can be seen.
        model.SetStaticDns("Ethernet", {"127.0.0.1"});
        files.Put("dns_restore.v1", c.content);
        auto dns = NewProcess();
        Recover(*dns);
        if (!c.line.empty()) {
            EXPECT_TRUE(CapturedLogContains(c.line));
        }
        EXPECT_EQ(CapturedLogContains("dns-leak: restored DNS on Ethernet"), c.restores);
        EXPECT_EQ(files.Exists("dns_restore.v1"), c.staysOnDisk);
        // Whatever the file held, no recorded command may contain an ampersand.
        for (const auto& l : model.CommandLines()) EXPECT_EQ(l.find('&'), std::string::npos) << l;
        files.Remove("dns_restore.v1");
        // The file and the command log are cleared so each case starts on its own.
        model.ClearCommandLog();
    }
}

TEST_F(DnsProtectionTest, RecoveryRunsEveryStepInOrderUnderTheLock) {
    std::vector<std::string> order;
    qt::dns::RecoverySteps steps;
    steps.purgeStaleSplitTunnel = [&] { order.push_back("split"); };
    steps.dropTunnelDefaultRoutes = [&] { order.push_back("routes"); };
    steps.clearTunnelAddress = [&] { order.push_back("address"); };
    auto dns = NewProcess();
    dns->RecoverOrphanedState(steps);
    // The three tunnel steps run once each, in this order.
    EXPECT_EQ(order, (std::vector<std::string>{"split", "routes", "address"}));
    // With no backup and no session marker, the guard is only asked to purge stale state.
    EXPECT_EQ(guard.Calls(), std::vector<std::string>{"PurgeStale"});
    EXPECT_TRUE(CapturedLogContains("dns-guard: skip force-clear SMHNR \xE2\x80\x94 no Quarnet session marker"));
    EXPECT_FALSE(CapturedLogContains("dns-leak: recovering orphaned"));
    // Nothing was owed, so the machine does not change at all.
    EXPECT_EQ(DiffStates(baseline, model.Snapshot()), "");
}

TEST_F(DnsProtectionTest, ShutdownWaitsForARestoreStillRunning) {
    auto dns = NewProcess();
    ASSERT_TRUE(dns->Apply(Request()));
    std::atomic<bool> first{true};
    model.SetCommandHook([&](const std::string&) {
        // The first command of the restore is held for 300 ms.
        if (first.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    dns->StartRestore();
    dns->WaitForRestore(0);  // polls once, then waits for the restore itself
    // The wait returned only after the restore had finished.
    EXPECT_EQ(dns->PendingRestores(), 0);
    EXPECT_EQ(Residue(), "");
    model.SetCommandHook(nullptr);
}
