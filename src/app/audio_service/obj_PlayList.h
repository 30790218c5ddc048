// The ring list on NAND: for each tune number the file to play, a display name and the play
// length. Entries are six tokens apart by white space: < number "file" "name" length >
#pragma once

#include <sys/types.h>

#include <cstdint>

constexpr char PLAYLIST_FILE[] = "/mnt/nand1-2/rings/default.txt";
constexpr int PLAYLIST_BLOCK_LEN = 40;   // the list is read this many bytes at a time
constexpr int PLAYLIST_TOKEN_MAX = 39;   // characters of one token
constexpr int PLAYLIST_NAME_LEN = 40;    // FileName, NUL included
constexpr int PLAYLIST_DISP_LEN = 13;    // DispName, NUL included (12 characters kept)

enum PlayListResult : int {
    PLAYLIST_OK = 0,
    PLAYLIST_NO_FILE = -3,    // the list (or the tune file) cannot be opened
    PLAYLIST_READ_ERR = -4,   // the tune file cannot be read
    PLAYLIST_NOT_FOUND = -5,  // the tune is not listed, or the list is malformed before it
};

// one entry
struct PlayList_Cfg_t {
    uint8_t ID;
    char FileName[PLAYLIST_NAME_LEN];  // the tune file's unit path
    char DispName[PLAYLIST_DISP_LEN];
    uint32_t Length;  // ms; 0: taken from the file
};

// Reads the list from any source in 40-byte blocks (the list file; the fuzz target's bytes).
struct PlayListReader {
    // up to len bytes into buf; 0 at the end, < 0 on an error
    ssize_t (*read)(void* ctx, uint8_t* buf, size_t len);
    void* ctx;
    uint8_t block[PLAYLIST_BLOCK_LEN];
    int have;     // bytes in block
    int at;       // next byte of block
    bool ended;   // the source reported its end or an error
    int back;     // one character given back by the tokenizer, -1 none
};
void PlayListReader_Init(PlayListReader* r, ssize_t (*read)(void*, uint8_t*, size_t), void* ctx);

// reads the next entry into cfg; 0, or -5 at the end of the list or at a malformed entry
int parseOneCfg(PlayListReader* r, PlayList_Cfg_t* cfg);

// the first entry of the tune (its number compared as an unsigned byte); 0, -3 no list, -5
int PlayList_GetOneCfg(int tune, PlayList_Cfg_t* cfg);
// copies the tune's file name into dst (PLAYLIST_NAME_LEN bytes); 0, -3 no list, -5
int PlayList_GetFileName(char* dst, int tune);
// The tune's play length in ms, also stored in *len_ms: the listed length, or with a listed 0
// the tune file's size / 8. -5 when the tune is not listed (*len_ms = -5 too); -3 when the
// file cannot be opened and -4 when it cannot be read (*len_ms unchanged).
int API_PlayList_GetUsingLength_ms(int tune, int* len_ms);
