#pragma once
// Filtering-platform constants the Windows headers we build with do not carry,
// with their documented names and values, and the fixed keys of our own
// objects. Kept apart from the system headers (several of these names are
// macros there), so the identifiers are ours; each comment gives the
// documented name.
#include <cstdint>

#include "wfp/filter_guid.h"

namespace qt::wfp {

// ---- layers ----
// FWPM_LAYER_ALE_AUTH_CONNECT_V4
inline constexpr Guid kLayerAleAuthConnectV4{0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
// FWPM_LAYER_ALE_AUTH_CONNECT_V6
inline constexpr Guid kLayerAleAuthConnectV6{0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};

// ---- condition fields ----
// FWPM_CONDITION_ALE_APP_ID (FWP_BYTE_BLOB)
inline constexpr Guid kConditionAleAppId{0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
// FWPM_CONDITION_IP_PROTOCOL (FWP_UINT8)
inline constexpr Guid kConditionIpProtocol{0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
// FWPM_CONDITION_IP_REMOTE_PORT (FWP_UINT16)
inline constexpr Guid kConditionIpRemotePort{0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
// FWPM_CONDITION_IP_REMOTE_ADDRESS (FWP_UINT32 for IPv4, host order)
inline constexpr Guid kConditionIpRemoteAddress{0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
// FWPM_CONDITION_IP_LOCAL_INTERFACE (FWP_UINT64, the interface LUID)
inline constexpr Guid kConditionIpLocalInterface{0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
// FWPM_CONDITION_FLAGS (FWP_UINT32)
inline constexpr Guid kConditionFlags{0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};

// ---- flags ----
inline constexpr std::uint32_t kSessionFlagDynamic = 0x00000001;       // FWPM_SESSION_FLAG_DYNAMIC
inline constexpr std::uint32_t kConditionFlagIsLoopback = 0x00000001;  // FWP_CONDITION_FLAG_IS_LOOPBACK

// ---- IP protocol numbers ----
inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;

// ---- return codes ----
inline constexpr std::uint32_t kErrorFileNotFound = 2;         // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t kErrorNotSupported = 50;        // ERROR_NOT_SUPPORTED
inline constexpr std::uint32_t kErrorModNotFound = 126;        // ERROR_MOD_NOT_FOUND
inline constexpr std::uint32_t kErrorProcNotFound = 127;       // ERROR_PROC_NOT_FOUND
inline constexpr std::uint32_t kErrorInvalidHandle = 6;        // ERROR_INVALID_HANDLE
inline constexpr std::uint32_t kRpcCannotSupport = 1764;       // RPC_S_CANNOT_SUPPORT
inline constexpr std::uint32_t kFwpEConditionNotFound = 0x80320002;  // FWP_E_CONDITION_NOT_FOUND
inline constexpr std::uint32_t kFwpEFilterNotFound = 0x80320003;     // FWP_E_FILTER_NOT_FOUND
inline constexpr std::uint32_t kFwpELayerNotFound = 0x80320004;      // FWP_E_LAYER_NOT_FOUND
inline constexpr std::uint32_t kFwpEProviderNotFound = 0x80320005;   // FWP_E_PROVIDER_NOT_FOUND
inline constexpr std::uint32_t kFwpESubLayerNotFound = 0x80320007;   // FWP_E_SUBLAYER_NOT_FOUND
inline constexpr std::uint32_t kFwpEAlreadyExists = 0x80320009;      // FWP_E_ALREADY_EXISTS
inline constexpr std::uint32_t kFwpEInUse = 0x8032000A;              // FWP_E_IN_USE
inline constexpr std::uint32_t kFwpENoTxnInProgress = 0x8032000D;    // FWP_E_NO_TXN_IN_PROGRESS
inline constexpr std::uint32_t kFwpETxnInProgress = 0x8032000E;      // FWP_E_TXN_IN_PROGRESS
inline constexpr std::uint32_t kFwpETimeout = 0x80320012;            // FWP_E_TIMEOUT
inline constexpr std::uint32_t kFwpELifetimeMismatch = 0x80320016;   // FWP_E_LIFETIME_MISMATCH
inline constexpr std::uint32_t kFwpEInvalidWeight = 0x80320025;      // FWP_E_INVALID_WEIGHT
inline constexpr std::uint32_t kFwpETypeMismatch = 0x80320027;       // FWP_E_TYPE_MISMATCH

// ---- our fixed objects; a later process finds them by these keys ----
// The DNS and IPv6 leak guard.
inline constexpr Guid kDnsGuardProviderKey{0x71756172, 0x444E, 0x5301, {0x47, 0x55, 0x41, 0x52, 0x44, 0x51, 0x4E, 0x31}};
inline constexpr Guid kDnsGuardSubLayerKey{0x71756172, 0x444E, 0x5300, {0x47, 0x55, 0x41, 0x52, 0x44, 0x51, 0x4E, 0x31}};
inline constexpr std::uint16_t kDnsGuardSubLayerWeight = 0x8000;
// Split tunnelling: only ever purged, never created by this service.
inline constexpr Guid kSplitTunnelProviderKey{0x51756172, 0x5350, 0x5401, {0x53, 0x54, 0x51, 0x55, 0x41, 0x52, 0x4E, 0x45}};
inline constexpr Guid kSplitTunnelSubLayerKey{0x51756172, 0x5350, 0x5400, {0x53, 0x54, 0x51, 0x55, 0x41, 0x52, 0x4E, 0x45}};
inline constexpr std::uint16_t kSplitTunnelSubLayerWeight = 0x8001;

}  // namespace qt::wfp
