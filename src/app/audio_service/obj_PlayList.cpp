/*
 * Looks up tunes in a text list whose entries read < number "file" "display name" length >. Bytes
 * come in blocks through a read callback, NextToken groups them into tokens, and parseOneCfg
 * checks the token order and fills one entry. PlayList_GetOneCfg opens the list anew for each
 * lookup and takes the first entry that matches; the file name and length calls build on it. All
 * parsing state is in the PlayListReader, so calls share nothing but the files.
 */
#include "app/audio_service/obj_PlayList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "board/unit_path.h"

namespace {

enum TokenKind { TOKEN_END, TOKEN_ANGLE, TOKEN_NUMBER, TOKEN_STRING, TOKEN_WORD, TOKEN_BAD };

struct Token {
    TokenKind kind;
    char text[PLAYLIST_TOKEN_MAX + 1];
    int len;
};

// the next byte of the list, -1 at its end
int NextChar(PlayListReader* r)
{
    // A character that ended the last token is given out again before any new byte. There is room
    // for one only.
    if (r->back >= 0) {
        int c = r->back;
        r->back = -1;
        return c;
    }
    if (r->at >= r->have) {
        if (r->ended) return -1;
        ssize_t n = r->read(r->ctx, r->block, sizeof r->block);
        if (n <= 0) {
            // Sticky, so the callback is not called again after an end or an error.
            r->ended = true;  // an unreadable list ends where reading stopped
            return -1;
        }
        r->have = int(n);
        r->at = 0;
    }
    return r->block[r->at++];
}

bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool IsAngle(int c) { return c == '<' || c == '>'; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// appends c; false once the token is longer than a token may be
bool Add(Token* t, int c)
{
    // The limit leaves the last byte of text for the terminator, so text is a valid string after
    // every append.
    if (t->len >= PLAYLIST_TOKEN_MAX) return false;
    t->text[t->len++] = char(c);
    t->text[t->len] = '\0';
    return true;
}

// a run of characters of one class; a token over the limit is bad
void Run(PlayListReader* r, Token* t, int first, bool (*in_class)(int))
{
    Add(t, first);
    for (int c = NextChar(r); c >= 0; c = NextChar(r)) {
        if (!in_class(c)) {
            // The character that ends a run starts the next token, so 12"a" gives the number 12
            // and then the string a, with no blank needed between them.
            r->back = c;
            return;
        }
        if (!Add(t, c)) {
            t->kind = TOKEN_BAD;
            return;
        }
    }
}

bool IsWordChar(int c) { return !IsBlank(c) && !IsAngle(c) && c != '"'; }

void NextToken(PlayListReader* r, Token* t)
{
    t->len = 0;
    t->text[0] = '\0';
    int c = NextChar(r);
    while (c >= 0 && IsBlank(c)) c = NextChar(r);
    if (c < 0) {
        t->kind = TOKEN_END;
        return;
    }
    if (IsAngle(c)) {
        t->kind = TOKEN_ANGLE;
        // Adjacent brackets form one token: >< is a single run, not an end and a start, so entries
        // need something between them.
        Run(r, t, c, IsAngle);
        return;
    }
    if (IsDigit(c)) {
        t->kind = TOKEN_NUMBER;
        Run(r, t, c, IsDigit);
        return;
    }
    if (c == '"') {
        // the characters between the quotes; names hold no blank and no angle bracket
        t->kind = TOKEN_STRING;
        for (c = NextChar(r); c != '"'; c = NextChar(r)) {
            // An unclosed string, a blank or bracket inside it, or too long a name makes the token
            // bad. An empty pair of quotes is a valid string of length 0.
            if (c < 0 || IsBlank(c) || IsAngle(c) || !Add(t, c)) {
                if (c >= 0) r->back = c;
                t->kind = TOKEN_BAD;
                return;
            }
        }
        return;
    }
    t->kind = TOKEN_WORD;
    Run(r, t, c, IsWordChar);
}

// the number token's value; false when it does not fit 32 bits
bool NumberValue(const Token& t, uint32_t* v)
{
    uint64_t x = 0;
    for (int i = 0; i < t.len; i++) {
        x = x * 10 + uint64_t(t.text[i] - '0');
        // Checked at each digit, so x never exceeds 32 bits before the next multiplication and the
        // 64-bit sum cannot wrap, however many digits follow.
        if (x > UINT32_MAX) return false;
    }
    *v = uint32_t(x);
    return true;
}

// the tune number as an unsigned byte: its value modulo 256
uint8_t ByteValue(const Token& t)
{
    unsigned x = 0;
    // Reducing at each digit gives the same result as reducing at the end, without overflow: 300
    // goes 3, 30, then 300 & 0xFF = 44.
    for (int i = 0; i < t.len; i++) x = (x * 10 + unsigned(t.text[i] - '0')) & 0xFF;
    return uint8_t(x);
}

ssize_t ReadFd(void* ctx, uint8_t* buf, size_t len) { return read(*static_cast<int*>(ctx), buf, len); }

struct ScopedFd {
    int fd;
    ~ScopedFd()
    {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

void PlayListReader_Init(PlayListReader* r, ssize_t (*read_fn)(void*, uint8_t*, size_t), void* ctx)
{
    memset(r, 0, sizeof *r);
    r->read = read_fn;
    r->ctx = ctx;
    // The zeroed at and have make the first NextChar read a block. back needs -1 because 0 would
    // count as a waiting byte.
    r->back = -1;
}

int parseOneCfg(PlayListReader* r, PlayList_Cfg_t* cfg)
{
    Token t;
    // tokens before the entry are passed over; an angle run holding a < other than < is not
    for (;;) {
        NextToken(r, &t);
        if (t.kind == TOKEN_END || t.kind == TOKEN_BAD) return PLAYLIST_NOT_FOUND;
        if (t.kind != TOKEN_ANGLE) continue;
        if (strcmp(t.text, "<") == 0) break;
        if (strchr(t.text, '<')) return PLAYLIST_NOT_FOUND;
    }
    // Built in a local entry, so *cfg stays untouched when a later token is wrong.
    PlayList_Cfg_t e = {};
    NextToken(r, &t);
    if (t.kind != TOKEN_NUMBER) return PLAYLIST_NOT_FOUND;
    e.ID = ByteValue(t);
    NextToken(r, &t);
    if (t.kind != TOKEN_STRING) return PLAYLIST_NOT_FOUND;
    // Copies the terminator too; FileName must hold PLAYLIST_TOKEN_MAX + 1 bytes.
    memcpy(e.FileName, t.text, size_t(t.len) + 1);
    NextToken(r, &t);
    if (t.kind != TOKEN_STRING) return PLAYLIST_NOT_FOUND;
    // A long display name is cut, and its terminator comes from the zeroed entry.
    memcpy(e.DispName, t.text, size_t(std::min(t.len, PLAYLIST_DISP_LEN - 1)));
    NextToken(r, &t);
    if (t.kind != TOKEN_NUMBER || !NumberValue(t, &e.Length)) return PLAYLIST_NOT_FOUND;
    NextToken(r, &t);
    if (t.kind != TOKEN_ANGLE || strcmp(t.text, ">") != 0) return PLAYLIST_NOT_FOUND;
    *cfg = e;
    return PLAYLIST_OK;
}

int PlayList_GetOneCfg(int tune, PlayList_Cfg_t* cfg)
{
    ScopedFd list{open(UnitPath(PLAYLIST_FILE).c_str(), O_RDONLY | O_CLOEXEC)};
    if (list.fd < 0) return PLAYLIST_NO_FILE;
    PlayListReader r;
    PlayListReader_Init(&r, ReadFd, &list.fd);
    PlayList_Cfg_t e;
    // A malformed entry ends the search as the end of the list does, so entries behind it are not
    // found.
    while (parseOneCfg(&r, &e) == PLAYLIST_OK) {
        // Both sides are taken modulo 256: tune 300 matches an entry numbered 44 or 300.
        if (e.ID == uint8_t(tune)) {
            *cfg = e;
            return PLAYLIST_OK;
        }
    }
    return PLAYLIST_NOT_FOUND;
}

int PlayList_GetFileName(char* dst, int tune)
{
    PlayList_Cfg_t e;
    int rc = PlayList_GetOneCfg(tune, &e);
    if (rc != PLAYLIST_OK) return rc;
    // Copies the whole array, not just the name, so dst needs the full size of FileName.
    memcpy(dst, e.FileName, sizeof e.FileName);
    return PLAYLIST_OK;
}

int API_PlayList_GetUsingLength_ms(int tune, int* len_ms)
{
    PlayList_Cfg_t e;
    if (PlayList_GetOneCfg(tune, &e) != PLAYLIST_OK) {
        // Any failed lookup, a missing list included, is reported as PLAYLIST_NOT_FOUND.
        if (len_ms) *len_ms = PLAYLIST_NOT_FOUND;
        return PLAYLIST_NOT_FOUND;
    }
    int len;
    if (e.Length != 0) {
        // The result is an int whose negative values are kept for errors, so a length of
        // 3000000000 becomes 2147483647.
        len = e.Length > uint32_t(INT32_MAX) ? INT32_MAX : int(e.Length);
    } else {
        ScopedFd f{open(UnitPath(e.FileName).c_str(), O_RDONLY | O_CLOEXEC)};
        if (f.fd < 0) return PLAYLIST_NO_FILE;
        uint8_t head[70];
        struct stat st;
        // The bytes read are not used; the read only shows that the file can be read.
        if (read(f.fd, head, sizeof head) < 0 || fstat(f.fd, &st) != 0) return PLAYLIST_READ_ERR;
        // Without a listed length, the size counts as 8 bytes a millisecond, one-byte samples at
        // 8000 Hz: 16000 bytes give 2000 ms.
        len = int(uint64_t(st.st_size) / 8 > uint64_t(INT32_MAX) ? INT32_MAX : st.st_size / 8);
    }
    if (len_ms) *len_ms = len;
    return len;
}
