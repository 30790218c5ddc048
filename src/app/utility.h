// Small text helpers of the file readers (upgrade.ini and the like), the address-to-text
// helper of the TFTP download and the check of names that become file names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// src (null: nothing) cut to a field of size bytes: always terminated, the rest zeros
void CopyTextField(char* dst, size_t size, const char* src);
// 1 when the text holds only spaces, CR and LF (or nothing; a null text too), else 0
int Judge_IsSpaceLine(const char* text);
// the length left after the trailing LF and CR characters of text[0..length) became NUL
int Delete_Linebreak(char* text, int length);
// the length left after leading and trailing spaces were removed in place
int Delete_StrHeadTailSpace(char* text);
// true when name is one safe file-name component: letters, digits, '.', '-' and '_', not
// starting with '.' (names from outside that become file names)
bool IsSafeNameComponent(const char* name);
// 0: writes the IPv4 address (its four bytes in network order, as stored in memory) as
// dotted decimal into text, which holds 16 characters
int ConvertIpInt2IpStr(uint32_t address, char* text);
// a board tool's standard output read through the runner within timeout_ms: its exit status,
// -1 with the "open pipe error" trace when it could not be started, SHELL_TOOL_TIMED_OUT when
// it was killed at its deadline
int Utility_ReadToolOutput(const std::vector<std::string>& argv, int timeout_ms, std::string* output);
