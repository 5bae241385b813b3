// The fixed identifiers of the token's automation class, interface and type library.
// Hosts and the class registry hold them: they never change.
#pragma once

#include "kestro/platform/automation.h"

namespace kestro::agent {

// {C333D9C0-37A0-474B-913F-8E8EE009514F}
inline constexpr CLSID kClsidOTPLib = {
    0xc333d9c0, 0x37a0, 0x474b, {0x91, 0x3f, 0x8e, 0x8e, 0xe0, 0x09, 0x51, 0x4f}};
// {ADD70164-0C7F-4594-87ED-3EF3BADB63C8}
inline constexpr IID kIidIOTPLib = {
    0xadd70164, 0x0c7f, 0x4594, {0x87, 0xed, 0x3e, 0xf3, 0xba, 0xdb, 0x63, 0xc8}};
// {95BF832C-E1F8-4395-AC82-096754846136}: IOTPLib2, IOTPLib with ReplacePIN added.
inline constexpr IID kIidIOTPLib2 = {
    0x95bf832c, 0xe1f8, 0x4395, {0xac, 0x82, 0x09, 0x67, 0x54, 0x84, 0x61, 0x36}};
// {C3BBB4C2-0995-4B42-9255-71B2892E1518}
inline constexpr GUID kLibidKestroAgentLib = {
    0xc3bbb4c2, 0x0995, 0x4b42, {0x92, 0x55, 0x71, 0xb2, 0x89, 0x2e, 0x15, 0x18}};

inline constexpr const char kClsidText[] = "{C333D9C0-37A0-474B-913F-8E8EE009514F}";
inline constexpr const char kIidIOTPLibText[] = "{ADD70164-0C7F-4594-87ED-3EF3BADB63C8}";
inline constexpr const char kIidIOTPLib2Text[] = "{95BF832C-E1F8-4395-AC82-096754846136}";
inline constexpr const char kLibidText[] = "{C3BBB4C2-0995-4B42-9255-71B2892E1518}";

inline constexpr const char kProgId[] = "KestroAgent.OTPLib.1";
inline constexpr const char kVersionIndependentProgId[] = "KestroAgent.OTPLib";

} // namespace kestro::agent
