// The PIN vault: sealing the seed into VMData under the PIN key (SetPIN), sealing the stored
// record again (ChangePIN), moving it to a new PIN (ReplacePIN) and MatchPIN. Arguments are the
// ANSI forms of bstrKey and the PIN; only their first 20 and 6 bytes count. Callers hold
// LockMethodBody().
//
// pnReturn values. 0 means a record was sealed and stored; every negative value means the store
// was left exactly as it was:
//   kPinNoSeed       (-1) SetPIN: SharedKey is absent or does not open to a seed.
//                         ChangePIN: VMData is absent (or not 48 bytes).
//   kPinNoEnvInfo    (-2) EnvInfo is absent (or not 26 bytes).
//   kPinNotInForce   (-3) ChangePIN: VMData does not open under this PIN and key to a record
//                         holding this PIN (a new PIN, a wrong key). There is no argument for the
//                         PIN in force, so only the PIN in force can be resealed.
//   kPinStoreFailed  (-4) the new VMData could not be written; SetPIN then keeps SharedKey.
// ReplacePIN has results of its own, since it is the one method that checks the PIN in force:
//   kReplaceOk          (0) the same seed is sealed under the new PIN, in one write
//   kReplaceWrongPin   (-1) VMData does not open as a valid record under the old PIN and key,
//                           exactly as FetchPasscode would refuse it (also after a
//                           re-registration changed EnvInfo: ChangePIN rebinds first)
//   kReplaceNotSealed  (-2) nothing is sealed yet: VMData or EnvInfo is absent
//   kReplaceStoreFailed (-3) the new VMData could not be written; the old one stands
// The working secrets of every body here live on pages kept out of core dumps.
// MatchPIN always reports kMatchPinUnchecked (-1): without bstrKey it cannot open VMData, so it
// can never confirm a PIN, and it reads and writes nothing.
#pragma once

#include <string_view>

namespace kestro::agent {

inline constexpr int kPinOk = 0;
inline constexpr int kPinNoSeed = -1;
inline constexpr int kPinNoEnvInfo = -2;
inline constexpr int kPinNotInForce = -3;
inline constexpr int kPinStoreFailed = -4;
inline constexpr int kMatchPinUnchecked = -1;
inline constexpr int kReplaceOk = 0;
inline constexpr int kReplaceWrongPin = -1;
inline constexpr int kReplaceNotSealed = -2;
inline constexpr int kReplaceStoreFailed = -3;

int SealSeed(std::string_view key, std::string_view pin);     // SetPIN
int ResealRecord(std::string_view key, std::string_view pin); // ChangePIN
int MatchPin(std::string_view pin);                           // MatchPIN
int ReplacePin(std::string_view key, std::string_view oldPin,
               std::string_view newPin); // ReplacePIN

} // namespace kestro::agent
