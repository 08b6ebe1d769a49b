// The name-resolution policy values across a session, a crash and a restart,
// on the model's registry and in-memory files.
#include <gtest/gtest.h>

#include "dns/smhnr_policy.h"
#include "fakes/dns_fakes.h"
#include "fakes/network_model.h"
#include "log/log_capture.h"

using namespace qt::dns;
using namespace qt::fakes;
using qt::log::CapturedLogContains;

namespace {

struct SmhnrTest : ::testing::Test {
    // The model is used here only for its registry.
    NetworkModel registry;
    MemoryBackupStore files;
    void SetUp() override { qt::log::ClearCapturedLog(); }
    std::optional<std::uint32_t> Smhnr() { return registry.ReadDword(kSmhnrKey, kSmhnrValue); }
    std::optional<std::uint32_t> Parallel() { return registry.ReadDword(kParallelKey, kParallelValue); }
};

}  // namespace

TEST_F(SmhnrTest, SessionPutsBackExactlyWhatWasThere) {
    struct Case {
        const char* what;
        std::vector<ModelRegistryValue> before;
    };
    const std::vector<Case> cases = {
        {"neither value", {}},
        {"smhnr was 0", {{kSmhnrKey, kSmhnrValue, kRegDword, 0, {}}}},
        {"both set", {{kSmhnrKey, kSmhnrValue, kRegDword, 1, {}}, {kParallelKey, kParallelValue, kRegDword, 7, {}}}},
        {"a string value counts as absent", {{kSmhnrKey, kSmhnrValue, kRegSz, 0, "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own registry; the files are shared but are empty again after every
        // restore.
        NetworkModel model;
        for (const auto& v : c.before) model.SetRegistryValue(v);
        auto want = c.before;
        // Only DWORD values are expected back: a value of another type counted as absent, so the
        // restore deletes it.
        std::erase_if(want, [](const ModelRegistryValue& v) { return v.type != kRegDword; });
        SmhnrPolicy policy(model, files);
        policy.DisableForSession();
        EXPECT_EQ(model.ReadDword(kSmhnrKey, kSmhnrValue), 1u);
        EXPECT_EQ(model.ReadDword(kParallelKey, kParallelValue), 1u);
        EXPECT_TRUE(files.Exists(kSmhnrBackupFile));
        // The session marker holds "1" while the session runs.
        EXPECT_EQ(files.Content(kSmhnrMarkerFile), "1");
        policy.Restore();
        EXPECT_EQ(model.Snapshot().registry, want);
        EXPECT_TRUE(files.Files().empty());
    }
    // Checked once, after all the cases.
    EXPECT_TRUE(CapturedLogContains("dns-guard: SMHNR policy restored"));
}

TEST_F(SmhnrTest, BackupReachesTheDiskBeforeAnyValueChanges) {
    // With the backup unwritable, no value changes and no session begins.
    files.failWrites = true;
    SmhnrPolicy policy(registry, files);
    policy.DisableForSession();
    EXPECT_FALSE(Smhnr());
    EXPECT_FALSE(policy.SessionActive());
    EXPECT_TRUE(CapturedLogContains("dns-guard: SMHNR backup not written \xE2\x80\x94 policy left unchanged"));
}

TEST_F(SmhnrTest, FilesStayUntilBothValuesAreBack) {
    registry.SetRegistryValue({kSmhnrKey, kSmhnrValue, kRegDword, 0, {}});
    SmhnrPolicy policy(registry, files);
    policy.DisableForSession();
    // Registry writes fail, so the restore is incomplete and both files must stay.
    registry.SetRegistryWritesFail(true);
    policy.Restore();
    EXPECT_TRUE(CapturedLogContains("dns-guard: SMHNR policy restore incomplete \xE2\x80\x94 backup kept"));
    EXPECT_TRUE(files.Exists(kSmhnrBackupFile));
    EXPECT_TRUE(files.Exists(kSmhnrMarkerFile));
    registry.SetRegistryWritesFail(false);
    // The same object can still restore from its session's record once writes work again.
    policy.Restore();  // still this session's record
    EXPECT_EQ(Smhnr(), 0u);
    EXPECT_FALSE(Parallel());
    EXPECT_TRUE(files.Files().empty());
}

TEST_F(SmhnrTest, NextStartRecoversFromTheBackupOrFromTheMarkerAlone) {
    registry.SetRegistryValue({kSmhnrKey, kSmhnrValue, kRegDword, 0, {}});
    {
        // The object goes away without Restore, leaving its files as a crash would.
        SmhnrPolicy crashed(registry, files);
        crashed.DisableForSession();
    }
    SmhnrPolicy next(registry, files);
    next.Recover();
    EXPECT_TRUE(CapturedLogContains("dns-guard: recovered orphaned SMHNR from disk backup"));
    EXPECT_EQ(Smhnr(), 0u);
    EXPECT_FALSE(Parallel());
    EXPECT_TRUE(files.Files().empty());

    // Only the marker survived; an administrator set one value to 0 meanwhile.
    files.Put(kSmhnrMarkerFile, "1");
    registry.WriteDword(kSmhnrKey, kSmhnrValue, 0);
    registry.WriteDword(kParallelKey, kParallelValue, 1);
    next.Recover();
    EXPECT_TRUE(CapturedLogContains("dns-guard: force-cleared orphaned SMHNR session keys"));
    EXPECT_EQ(Smhnr(), 0u);
    EXPECT_FALSE(Parallel());
    EXPECT_FALSE(files.Exists(kSmhnrMarkerFile));

    qt::log::ClearCapturedLog();
    // The marker is gone, so a third recovery skips the force-clear.
    next.Recover();
    EXPECT_TRUE(CapturedLogContains("dns-guard: skip force-clear SMHNR \xE2\x80\x94 no Quarnet session marker"));
}

TEST_F(SmhnrTest, RestoreWithoutSessionOrFileDoesNothingAndBadNumbersAreRefused) {
    SmhnrPolicy policy(registry, files);
    // No session and no files: the restore does nothing and logs nothing.
    policy.Restore();
    EXPECT_TRUE(qt::log::CapturedLogLines().empty());

    registry.WriteDword(kSmhnrKey, kSmhnrValue, 1);
    // A field that is not a number makes the backup count as damaged.
    files.Put(kSmhnrBackupFile, "v1\n1\nzero\n0\n0\n");
    policy.Restore();
    EXPECT_TRUE(CapturedLogContains("dns-guard: SMHNR backup unreadable or damaged \xE2\x80\x94 left in place"));
    EXPECT_EQ(Smhnr(), 1u) << "a value the file cannot say is left as it is";
    EXPECT_TRUE(files.Exists(kSmhnrBackupFile));
}
