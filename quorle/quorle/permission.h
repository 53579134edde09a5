/*
 * Gives numbers to channel permissions and to the reasons a request was denied, as two BitSet
 * types. The empty tag structs serve to make those two types distinct from one another.
 * Permissions are single bits that combine into sets, while denial reasons are plain numbers in
 * the same kind of wrapper.
 */
#pragma once
#include "quorle/bits.h"

namespace quorle {

struct PermissionTag {};
using Permission = BitSet<PermissionTag>;

// One bit each, so a set is their sum: 2 + 4 + 8 = 14 is traverse, enter and speak.
inline constexpr Permission PermissionWrite{1};
inline constexpr Permission PermissionTraverse{2};
inline constexpr Permission PermissionEnter{4};
inline constexpr Permission PermissionSpeak{8};
inline constexpr Permission PermissionMuteDeafen{16};
inline constexpr Permission PermissionMove{32};
inline constexpr Permission PermissionMakeChannel{64};
inline constexpr Permission PermissionLinkChannel{128};
inline constexpr Permission PermissionWhisper{256};
inline constexpr Permission PermissionTextMessage{512};
inline constexpr Permission PermissionMakeTemporaryChannel{1024};
inline constexpr Permission PermissionKick{65536};
inline constexpr Permission PermissionBan{131072};
inline constexpr Permission PermissionRegister{262144};
inline constexpr Permission PermissionRegisterSelf{524288};

struct PermissionDeniedTag {};
using PermissionDeniedType = BitSet<PermissionDeniedTag>;

// These count up and are not flags: 3 is an invalid channel name, not reasons 1 and 2 together.
// Compare whole values instead of testing bits.
inline constexpr PermissionDeniedType PermissionDeniedOther{0};
inline constexpr PermissionDeniedType PermissionDeniedPermission{1};
inline constexpr PermissionDeniedType PermissionDeniedSuperUser{2};
inline constexpr PermissionDeniedType PermissionDeniedInvalidChannelName{3};
inline constexpr PermissionDeniedType PermissionDeniedTextTooLong{4};
inline constexpr PermissionDeniedType PermissionDeniedTemporaryChannel{6};
inline constexpr PermissionDeniedType PermissionDeniedMissingCertificate{7};
inline constexpr PermissionDeniedType PermissionDeniedInvalidUserName{8};
inline constexpr PermissionDeniedType PermissionDeniedChannelFull{9};
inline constexpr PermissionDeniedType PermissionDeniedNestingLimit{10};

}  // namespace quorle
