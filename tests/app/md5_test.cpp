/*
 * Checks the MD5 functions against two independent references: the fixed RFC 1321 digests and the
 * md5sum program run on the same bytes. Texts go through the one-call form and, for the RFC
 * vectors, also through init, update and final by hand. Files are written below a temporary unit
 * root, digested by unit path, and compared with md5sum on the matching host path.
 */
#include "app/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/unit_root.h"

namespace {

std::string Hex(const unsigned char d[16])
{
    char s[33];
    // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
    // s[32], which is why s has 33 bytes.
    for (int i = 0; i < 16; i++) snprintf(s + 2 * i, 3, "%02x", d[i]);
    return s;
}

// the digest md5sum prints for a file on this machine
std::string Md5sumOf(const std::string& host_path)
{
    std::string out;
    EXPECT_EQ(Test_RunProgram({"md5sum", host_path}, &out), 0);
    // md5sum prints the digest first and the file name after it, so the first 32 characters are
    // the digest.
    return out.substr(0, 32);
}

struct Vector {
    const char* text;
    const char* digest;
};

// the test suite of RFC 1321, appendix A.5
const Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321SuiteWholeAndInPieces)
{
    for (const auto& v : kRfc1321) {
        SCOPED_TRACE(v.text);
        unsigned char d[16];
        ASSERT_EQ(StringMd5_Calculate(v.text, d), 0);
        EXPECT_EQ(Hex(d), v.digest);
        // the same bytes fed in pieces that straddle the 64-byte block in every way
        const std::string s = v.text;
        for (size_t piece : {size_t(1), size_t(3), size_t(63), size_t(64), size_t(65)}) {
            MD5_CTX ctx;
            MD5Init(&ctx);
            // The empty vector never enters this loop, so it checks init followed directly by
            // final. The 80-byte vector in pieces of 63 arrives as 63 and then 17 bytes.
            for (size_t i = 0; i < s.size(); i += piece)
                MD5Update(&ctx, reinterpret_cast<const unsigned char*>(s.data()) + i,
                          unsigned(std::min(piece, s.size() - i)));
            MD5Final(&ctx, d);
            EXPECT_EQ(Hex(d), v.digest) << "pieces of " << piece;
        }
    }
}

TEST(Md5, NullTextAndMissingFileFail)
{
    UnitRoot_Fixture root;
    unsigned char d[16];
    EXPECT_EQ(StringMd5_Calculate(nullptr, d), -1);
    EXPECT_EQ(FileMd5_Calculate("/mnt/nand1-2/no_such_file", d), -1);
}

TEST(Md5, FilesAgreeWithMd5sum)
{
    UnitRoot_Fixture root;
    // A fixed seed gives the same file contents on every run, so a failing size can be repeated.
    std::mt19937 rng(1321);
    // sizes around the block, the padding boundary (56) and the 512-byte read pieces
    for (size_t size : {0, 1, 55, 56, 57, 63, 64, 65, 511, 512, 513, 1024, 4096 + 7, 200003}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (auto& c : bytes) c = char(rng());
        root.WriteFile("/mnt/nand1-2/blob.bin", bytes);
        unsigned char d[16];
        ASSERT_EQ(FileMd5_Calculate("/mnt/nand1-2/blob.bin", d), 0);
        EXPECT_EQ(Hex(d), Md5sumOf(root.Path("/mnt/nand1-2/blob.bin")));
        // The empty file is also checked against the RFC digest, which does not depend on md5sum.
        if (size == 0) {
            EXPECT_EQ(Hex(d), "d41d8cd98f00b204e9800998ecf8427e");
        }
    }
}

TEST(Md5, LongTextIsDigestedWhole)
{
    // more than one 512-byte piece: every byte must count
    UnitRoot_Fixture root;
    std::string text;
    for (int i = 0; i < 600; i++) text += char('a' + i % 26);
    root.WriteFile("/tmp/text600", text);
    unsigned char d[16];
    ASSERT_EQ(StringMd5_Calculate(text.c_str(), d), 0);
    EXPECT_EQ(Hex(d), Md5sumOf(root.Path("/tmp/text600")));
}

}  // namespace
