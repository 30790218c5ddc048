// MD5 digests (RFC 1321): the digest state and its three steps, and two thin helpers that
// digest a whole text or a whole file. A digest is 16 raw bytes in RFC 1321's order;
// callers that print or store it write two lower-case hex digits a byte ("%02x").
#pragma once

#include <cstddef>
#include <cstdint>

struct MD5_CTX {
    uint32_t count[2];       // number of bits fed, modulo 2^64 (low word first)
    uint32_t state[4];       // A, B, C, D
    unsigned char buffer[64];  // input not yet transformed
};

// starts a digest
void MD5Init(MD5_CTX* context);
// feeds length bytes
void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int length);
// pads, writes the 16-byte digest and clears the state
void MD5Final(MD5_CTX* context, unsigned char digest[16]);

// the reference code's inner steps
// one 64-byte block into the state
void MD5Transform(uint32_t state[4], const unsigned char block[64]);
// u32 words to little-endian bytes (len is a multiple of 4)
void MD5Encode(unsigned char* output, const uint32_t* input, unsigned int len);
// little-endian bytes to u32 words (len is a multiple of 4)
void MD5Decode(uint32_t* output, const unsigned char* input, unsigned int len);

// 0, or -1 for a null text: the digest of the text's bytes up to its NUL
int StringMd5_Calculate(const char* text, unsigned char digest[16]);
// 0, or -1 when the file (a unit path) cannot be opened or ends before its length is read
int FileMd5_Calculate(const char* path, unsigned char digest[16]);
