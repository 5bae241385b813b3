// Reading INI files the way the Windows profile functions do (GetPrivateProfileStringA and
// GetPrivateProfileIntA): the configuration file of the token is written for them.
//
// A file that starts with a UTF-8 or UTF-16 (LE or BE) byte order mark is read as that text,
// converted to the ANSI code page; any other file as ANSI bytes. Files of any size are read.
// Section and key names compare case-insensitively (ASCII). Lines are "[section]",
// "key = value" or comments starting with ';'; leading and trailing white space is dropped
// around names and values, and a value enclosed in a matching pair of quotes (' or ") loses
// them. Only the first section of a name is searched, and in it the first line of the key wins.
// A missing file, section or key gives the default.
#pragma once

#include <cstddef>

namespace kestro::platform {

// Copies the value of key in section of the file at path into buffer, cut to size - 1 bytes and
// NUL-terminated, and returns the number of bytes copied before the NUL. Without the key the
// default (nullptr reads as "", trailing blanks dropped) is copied the same way. With size 0
// nothing is written and 0 is returned. A null section or key reads as missing.
std::size_t ReadProfileString(const char* section, const char* key, const char* defaultValue,
                              char* buffer, std::size_t size, const char* path);

// The value of key as an unsigned number, as GetPrivateProfileIntA reads it: of the value's first
// 29 characters, an optional sign, then "0x" (hexadecimal), "0o" (octal), "0b" (binary) or
// nothing (decimal), then digits up to the first other character, wrapping modulo 2^32 (a '-'
// negates modulo 2^32; no digits give 0). A missing file, section or key, or an empty value,
// gives defaultValue.
unsigned int ReadProfileInt(const char* section, const char* key, int defaultValue,
                            const char* path);

} // namespace kestro::platform
