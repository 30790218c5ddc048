// Small text helpers of the file readers (upgrade.ini and the like), the address-to-text
// helper of the TFTP download and the check of names that become file names.
#pragma once

#include <cstdint>

// 1 when the text holds only spaces, CR and LF (or nothing; a null text too), else 0
int Judge_IsSpaceLine(const char* text);
// the length left after the trailing LF and CR characters of text[0..length) became NUL
int Delete_Linebreak(char* text, int length);
// the length left after leading and trailing spaces were removed in place
int Delete_StrHeadTailSpace(char* text);
// 0: writes the IPv4 address (its four bytes in network order, as stored in memory) as
// dotted decimal into text, which holds 16 characters
int ConvertIpInt2IpStr(uint32_t address, char* text);
// true for one file-name component of letters, digits, '.', '-' and '_' that does not start
// with '.' (no folder, no "..", nothing a shell or a path could read differently)
bool IsSafeFileComponent(const char* name);
