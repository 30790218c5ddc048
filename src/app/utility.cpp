/*
 * Stateless helpers that check, trim and copy text, format an address and run a board tool,
 * working in buffers the caller owns.
 */
#include "app/utility.h"

#include <cstdio>
#include <cstring>

#include "app/trace.h"
#include "board/shell_tool.h"

int Judge_IsSpaceLine(const char* text)
{
    if (!text) return 1;
    for (const char* p = text; *p; p++)
        if (*p != ' ' && *p != '\r' && *p != '\n') return 0;
    return 1;
}

bool IsSafeNameComponent(const char* name)
{
    // Refusing a leading dot also rules out "." and ".."; '/' fails the character test below, so
    // an accepted name stays one path component.
    if (!name || !name[0] || name[0] == '.') return false;
    for (const char* p = name; *p; p++) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

int Delete_Linebreak(char* text, int length)
{
    if (!text || length <= 0) return 0;
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) text[--length] = '\0';
    return length;
}

int Delete_StrHeadTailSpace(char* text)
{
    if (!text) return 0;
    size_t len = strlen(text);
    size_t head = 0;
    while (head < len && text[head] == ' ') head++;
    while (len > head && text[len - 1] == ' ') len--;
    // For " ab " the tail trim leaves len 3 and head 1, so two bytes move to the front; memmove
    // because the ranges may overlap.
    len -= head;
    memmove(text, text + head, len);
    text[len] = '\0';
    return int(len);
}

void CopyTextField(char* dst, size_t size, const char* src)
{
    if (!dst || size == 0) return;
    memset(dst, 0, size);
    // At most size - 1 bytes are copied, so the last zero from memset terminates the field: size 4
    // turns "abcdef" into "abc".
    if (src) memcpy(dst, src, strnlen(src, size - 1));
}

int ConvertIpInt2IpStr(uint32_t address, char* text)
{
    if (!text) return 0;
    unsigned char b[4];
    memcpy(b, &address, 4);  // the bytes as they lie in memory: network order
    snprintf(text, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return 0;
}

int Utility_ReadToolOutput(const std::vector<std::string>& argv, int timeout_ms, std::string* output)
{
    const int rc = ShellTool_Run(argv, timeout_ms, output);
    // a tool past its deadline was traced by the runner
    if (rc == -1) TRACE_TAG("B", "open pipe error");
    return rc;
}
