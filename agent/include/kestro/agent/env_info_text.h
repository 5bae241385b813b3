// The token information text of GetEnvInfo.
#pragma once

#include <string>

#include "kestro/agent/records.h"

namespace kestro::agent {

// "label___step___length___second___YYYY년 MM월 DD일" for one EnvInfo record: the label up to
// its first zero byte without trailing spaces, the step in seconds, the two number fields in
// decimal, the date characters copied as stored. Record bytes are ANSI code page text; the
// three date words are the token's own Korean text (code page 949) and come out as Hangul
// whatever the ANSI code page is.
std::u16string FormatEnvInfo(const unsigned char envInfo[kEnvInfoSize]);

// GetEnvInfo's body: the text for the stored EnvInfo, empty when there is none (absent, not 26
// bytes, or a zero first byte). Callers hold LockMethodBody().
std::u16string DescribeToken();

} // namespace kestro::agent
