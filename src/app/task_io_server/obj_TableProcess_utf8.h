// UTF-8 tables: the loader of table files written in UTF-8 behind a byte-order mark, whose
// "max=" numbers count characters, its row access, and the UTF-8 string helpers that the
// loader and the table pushes use (among them UTF-8 to UCS-2, high byte first).
// The table is an ordinary one_zaf_table (obj_TableProcess.h) holding UTF-8 bytes; the UTF-8
// variant offers only loading, row access and freeing.
#pragma once

#include <cstddef>
#include <cstdio>

#include "app/task_io_server/obj_TableProcess.h"

// the byte-order mark a UTF-8 table file starts with: EF BB BF
extern const unsigned char Utf_8_FileHead[3];

// ---- the table ----
// the table of the file, or NULL (no byte-order mark, no such file, no complete head with at
// least one value line)
one_zaf_table* load_zaf_table_file_utf8(const char* path);
// the same from file bytes already in memory
one_zaf_table* load_zaf_table_bytes_utf8(const char* bytes, size_t len);
// record n, or NULL (as get_one_zaf_record_without_keyvalue)
one_zaf_dat* get_one_zaf_record_without_keyvalue_utf8(one_zaf_table* table, int n);
// NULL: frees the table (as free_zaf_table_file_buffer)
one_zaf_table* free_zaf_table_file_buffer_utf8(one_zaf_table* table);
// the index of the column whose whole name equals name (ASCII letters ignoring case), or -1
int get_keyname_index_utf8(const one_zaf_table* table, const char* name);
// 0, or -1 when the record ends before the column; an empty field reads as empty (length 0).
// *len in: the most bytes accepted; out: the bytes copied, never a cut character. No NUL is
// written: the caller terminates the text.
int get_one_record_string_utf8(const one_zaf_dat* record, int column, char* dst, int* len);
// the number of times c occurs in text (0 for a null text)
int GetStringDelimCnt_utf8(const char* text, char c);

// ---- UTF-8 helpers ----
// the bytes consumed converting UTF-8 characters of one to three bytes into UCS-2 (two bytes
// each, high byte first) while bytes remain and fewer than *count characters are done; stops
// at a lead byte of four or more bytes, a continuation byte in lead position, a bad following
// byte or a sequence cut by byte_len. dst may be NULL to only count. *count out: the
// characters converted (0, and 0 returned, for byte_len or *count of 0 or less).
int zaf_utf82unicode(const unsigned char* text, int byte_len, unsigned char* dst, int* count);
// the byte length up to the NUL; 0 for a null text
int zaf_Utf8StrMemLen(const char* text);
// the first place where pattern's bytes occur in text, or NULL
const char* zaf_Utf8StrUtf8Str(const char* text, const char* pattern);
// dst: copies src with its NUL; src may lie inside dst's text
char* zaf_Utf8StrCpy(char* dst, const char* src);
// dst: copies the smaller of src's length + 1 and n bytes; src may lie inside dst's text
char* zaf_Utf8StrnCpy(char* dst, const char* src, int n);
// the place of key's first occurrence in src, after the text before it was copied to dst
// (NUL-terminated); without key, copies all of src and returns the place of its NUL
const char* zaf_Utf8StrToKeyCpy(const char* src, const char* key, char* dst);
// 0 when the file's first three bytes are the byte-order mark, -1 otherwise or unreadable
int Judge_TheFileIsUtf8Format(const char* path);
// the byte count (1 to 4) of the next character, copied to dst; 0 at the end of the file;
// -1 on a read error or an invalid sequence (a lead byte 10xxxxxx or 11111xxx, a following
// byte that is no 10xxxxxx, which is left for the next call, or a sequence cut by the end)
int zaf_utf8_fgetc(FILE* file, unsigned char* dst);
// 1: buf holds one line (without line end, byte-order marks skipped, empty lines never come
// back; a character that would not fit in size - 1 bytes is dropped and ends the line);
// 0 at the end of the file; -1 on an invalid character, and buf holds the line up to it
int zaf_utf8_fgets(char* buf, int size, FILE* file);
