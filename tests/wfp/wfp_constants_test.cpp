// Our constants against the values the platform documents, as text.
#include <gtest/gtest.h>

#include "wfp/filter_engine.h"
#include "wfp/wfp_constants.h"

using namespace qt::wfp;

// Each row is compared after parsing its text, so an error in either the constant or ParseGuid
// shows up, and the failure message names the row and prints the constant.
TEST(WfpConstants, GuidsMatchTheirDocumentedValues) {
    struct Row {
        const char* documentedName;
        Guid value;
        const char* documented;
    };
    // The platform rows use bare lower-case text, while the guard's own keys are written with
    // braces and upper-case hex, so ParseGuid must accept both forms.
    const Row rows[] = {
        {"FWPM_LAYER_ALE_AUTH_CONNECT_V4", kLayerAleAuthConnectV4, "c38d57d1-05a7-4c33-904f-7fbceee60e82"},
        {"FWPM_LAYER_ALE_AUTH_CONNECT_V6", kLayerAleAuthConnectV6, "4a72393b-319f-44bc-84c3-ba54dcb3b6b4"},
        {"FWPM_CONDITION_ALE_APP_ID", kConditionAleAppId, "d78e1e87-8644-4ea5-9437-d809ecefc971"},
        {"FWPM_CONDITION_IP_PROTOCOL", kConditionIpProtocol, "3971ef2b-623e-4f9a-8cb1-6e79b806b9a7"},
        {"FWPM_CONDITION_IP_REMOTE_PORT", kConditionIpRemotePort, "c35a604d-d22b-4e1a-91b4-68f674ee674b"},
        {"FWPM_CONDITION_IP_REMOTE_ADDRESS", kConditionIpRemoteAddress, "b235ae9a-1d64-49b8-a44c-5ff3d9095045"},
        {"FWPM_CONDITION_IP_LOCAL_INTERFACE", kConditionIpLocalInterface, "4cd62a49-59c3-4969-b7f3-bda5d32890a4"},
        {"FWPM_CONDITION_FLAGS", kConditionFlags, "632ce23b-5167-435c-86d7-e903684aa80c"},
        // Our own fixed keys, as a later process must find them.
        {"DNS guard provider", kDnsGuardProviderKey, "{71756172-444E-5301-4755-415244514E31}"},
        {"DNS guard sublayer", kDnsGuardSubLayerKey, "{71756172-444E-5300-4755-415244514E31}"},
        {"split-tunnel provider", kSplitTunnelProviderKey, "{51756172-5350-5401-5354-515541524E45}"},
        {"split-tunnel sublayer", kSplitTunnelSubLayerKey, "{51756172-5350-5400-5354-515541524E45}"},
    };
    for (const Row& r : rows) {
        auto parsed = ParseGuid(r.documented);
        ASSERT_TRUE(parsed.has_value()) << r.documentedName;
        EXPECT_EQ(r.value, *parsed) << r.documentedName << ": " << FormatGuid(r.value);
    }
    // Checks the other direction: FormatGuid writes lower case without braces.
    EXPECT_EQ(FormatGuid(kLayerAleAuthConnectV4), "c38d57d1-05a7-4c33-904f-7fbceee60e82");
}

// Plain numeric constants, each against the platform value named beside it.
TEST(WfpConstants, NumbersMatchTheirDocumentedValues) {
    EXPECT_EQ(kSessionFlagDynamic, 0x00000001u);       // FWPM_SESSION_FLAG_DYNAMIC
    EXPECT_EQ(kConditionFlagIsLoopback, 0x00000001u);  // FWP_CONDITION_FLAG_IS_LOOPBACK
    EXPECT_EQ(kFwpEAlreadyExists, 0x80320009u);        // FWP_E_ALREADY_EXISTS
    EXPECT_EQ(kFwpEInUse, 0x8032000Au);                // FWP_E_IN_USE
    EXPECT_EQ(kFwpEFilterNotFound, 0x80320003u);       // FWP_E_FILTER_NOT_FOUND
    // The enums are checked through their underlying numbers, which must equal the platform's.
    EXPECT_EQ(static_cast<std::uint32_t>(MatchType::FlagsNoneSet), 8u);  // FWP_MATCH_FLAGS_NONE_SET
    EXPECT_EQ(static_cast<std::uint32_t>(MatchType::NotEqual), 10u);     // FWP_MATCH_NOT_EQUAL
    EXPECT_EQ(static_cast<std::uint32_t>(FilterAction::Block), 0x1001u); // FWP_ACTION_BLOCK
    EXPECT_EQ(static_cast<std::uint32_t>(FilterAction::Permit), 0x1002u);
    // The split-tunnel sublayer weight sits exactly one above the guard's.
    EXPECT_EQ(kDnsGuardSubLayerWeight, 0x8000);
    EXPECT_EQ(kSplitTunnelSubLayerWeight, 0x8001);
}

TEST(WfpConstants, GuidTextRejectsMalformedInput) {
    // Refused inputs: empty text, one digit short, a wrong separator, an unclosed brace, and a
    // non-hex digit.
    for (const char* bad : {"", "c38d57d1-05a7-4c33-904f-7fbceee60e8", "c38d57d1x05a7-4c33-904f-7fbceee60e82",
                            "{c38d57d1-05a7-4c33-904f-7fbceee60e82", "g38d57d1-05a7-4c33-904f-7fbceee60e82"})
        EXPECT_FALSE(ParseGuid(bad).has_value()) << bad;
}
