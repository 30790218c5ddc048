// The account-management records: request layouts byte for byte, the checksum and its factor
// setting, and how answers are read.
#include "app/task_net_manage/remote_account_manage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/unit_settings.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"

namespace {

constexpr uint32_t kFactor = 0x5A17C3E9u;  // the default setting

using Bytes = std::vector<uint8_t>;

// The 64-byte buffer just holds the longest record, command 3: 8 + 20 + 16 + 16 + 4. A negative
// result becomes an empty vector, so a refused request can be told from a packed one with empty().
Bytes Pack(int cmd, const char* account, const char* password, const char* new_password, uint32_t factor = kFactor)
{
    uint8_t out[64];
    int n = RemoteAcct_PackRequest(cmd, account, password, new_password, factor, out, sizeof out);
    return n < 0 ? Bytes{} : Bytes(out, out + n);
}

// A fixed-width field: short text is padded with zeros, and text of the full width or longer is
// cut with no terminator, since strnlen never counts past the width.
Bytes Text(const char* s, size_t width)
{
    Bytes b(width, 0);
    memcpy(b.data(), s, strnlen(s, width));
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Numbers travel low byte first: 123456 is 0x0001E240, hence 40 E2 01 00 at the end of the short
// form.
TEST(RemoteAccountRecords, RequestsByteForByte)
{
    // short form: account in 16 bytes, the password as a number
    EXPECT_EQ(Pack(4, "D0012345", "123456", nullptr),
              Cat({{4, 0, 0, 0, 0, 0, 0, 0}, Text("D0012345", 16), {0x40, 0xE2, 0x01, 0x00}}));

    // checksummed form: (5 + 'a' + 'c' + 'c' + 'p' + 'w') * factor = 531 * 0x5A17C3E9 = 0xDF4B5C4B
    EXPECT_EQ(Pack(5, "acc", "pw", nullptr),
              Cat({{5, 0, 0, 0, 0, 0, 0, 0}, Text("acc", 20), Text("pw", 16), {0x4B, 0x5C, 0x4B, 0xDF}}));

    // command 3, full fields unterminated and longer texts cut to their width:
    // (3 + sum of the 20 + 16 + 2 characters) * factor = 2774 * 0x5A17C3E9 = 0x3D84DEC6
    Bytes change = Pack(3, "ABCDEFGHIJKLMNOPQRSTUV", "0123456789abcdefXYZ", "n1");
    EXPECT_EQ(change, Cat({{3, 0, 0, 0, 0, 0, 0, 0}, Text("ABCDEFGHIJKLMNOPQRST", 20), Text("0123456789abcdef", 16),
                           Text("n1", 16), {0xC6, 0xDE, 0x84, 0x3D}}));

    // The lengths follow from the fields: 8 + 20 + 16 + 4 = 48 for the checksummed form and 8 + 16
    // + 4 = 28 for the short one. Commands 0 and 7 lie just outside the accepted range 1 to 6.
    EXPECT_EQ(Pack(2, "a", "b", nullptr).size(), 48u);
    EXPECT_EQ(Pack(6, "a", "b", nullptr).size(), 48u);
    EXPECT_EQ(Pack(1, "a", "7", nullptr).size(), 28u);
    EXPECT_TRUE(Pack(0, "a", "b", nullptr).empty());
    EXPECT_TRUE(Pack(7, "a", "b", nullptr).empty());
    // One byte less than the 48 that command 5 needs, so packing must refuse.
    uint8_t small[47];
    EXPECT_EQ(RemoteAcct_PackRequest(5, "a", "b", nullptr, kFactor, small, sizeof small), -1);
}

// Reading stops at the first character that is no digit, so "12ab" gives 12 and "abc" gives 0. The
// value is kept to 32 bits: 4294967295 is the largest that survives, and 4294967296 wraps to 0.
TEST(RemoteAccountRecords, PasswordNumberOfTheShortForm)
{
    const struct {
        const char* text;
        uint32_t number;
    } cases[] = {
        {"123456", 123456u}, {"", 0u}, {"12ab", 12u}, {"abc", 0u}, {"4294967296", 0u}, {"4294967295", 0xFFFFFFFFu},
    };
    for (const auto& c : cases) EXPECT_EQ(RemoteAcct_PasswordNumber(c.text), c.number) << c.text;
    EXPECT_EQ(RemoteAcct_PasswordNumber(nullptr), 0u);
}

TEST(RemoteAccountRecords, AnswersAreReadByForm)
{
    // Builds an answer as the far end would send it. The state goes in before the sum is taken,
    // because the checksum covers every byte ahead of its own four; -3 is stored as FD FF FF FF. A
    // checksum_delta other than 0 spoils the sum.
    auto answer = [](int cmd, int32_t state, int checksum_delta) {
        int len = RemoteAcct_RecordLen(cmd);
        Bytes a(size_t(len), 0);
        a[0] = uint8_t(cmd);
        uint32_t s = uint32_t(state);
        for (int i = 0; i < 4; i++) a[size_t(4 + i)] = uint8_t(s >> (8 * i));
        // Commands 1 and 4 use the short form, which carries no checksum; their last bytes stay
        // zero and must still be accepted.
        if (cmd != 1 && cmd != 4) {
            uint32_t sum = RemoteAcct_Checksum(a.data(), size_t(len - 4), kFactor) + uint32_t(checksum_delta);
            for (int i = 0; i < 4; i++) a[size_t(len - 4 + i)] = uint8_t(sum >> (8 * i));
        }
        return a;
    };
    struct Case {
        const char* name;
        int cmd;
        Bytes bytes;
        int rc;
        int32_t state;
    };
    // 47 bytes where 48 are needed, against 49 below: a missing byte is an error, a surplus one is
    // ignored.
    Bytes cut = answer(5, 3, 0);
    cut.pop_back();
    Bytes longer = answer(6, 1, 0);
    longer.push_back(0xEE);
    const Case cases[] = {
        {"clear_three", 5, answer(5, 3, 0), 0, 3},
        {"negative_state", 3, answer(3, -3, 0), 0, -3},
        {"bad_checksum", 6, answer(6, 1, 1), -2, 0},
        {"cut_short", 5, cut, -1, 0},
        {"extra_byte_ignored", 6, longer, 0, 1},
        {"short_form_no_checksum", 4, answer(4, 7, 0), 0, 7},
        {"checksum_at_60_for_command_3", 3, answer(3, 0, 0), 0, 0},
        {"unknown_command", 9, Bytes(48, 0), -3, 0},
    };
    for (const auto& c : cases) {
        int32_t state = 0;
        EXPECT_EQ(RemoteAcct_UnpackAnswer(c.cmd, c.bytes.data(), c.bytes.size(), kFactor, &state), c.rc) << c.name;
        // The state is compared only after success; what a refused answer leaves in it is not
        // pinned here.
        if (c.rc == 0) {
            EXPECT_EQ(state, c.state) << c.name;
        }
    }
    // a 48-byte answer to command 3 is short: its checksum lies at 60
    Bytes wrong_len = answer(5, 0, 0);
    EXPECT_EQ(RemoteAcct_UnpackAnswer(3, wrong_len.data(), wrong_len.size(), kFactor, nullptr), -1);
}

// Each change to the file needs Settings_Reload() before it is seen. Both hexadecimal and decimal
// text are accepted.
TEST(RemoteAccountRecords, FactorComesFromTheSettings)
{
    UnitRoot_Fixture root;
    EXPECT_EQ(RemoteAcct_ChecksumFactor(), kFactor);
    root.WriteFile(Settings_FilePath(), "acct_manage_checksum_factor = 0x00000007\n");
    Settings_Reload();
    EXPECT_EQ(RemoteAcct_ChecksumFactor(), 7u);
    Bytes sum7 = Pack(5, "acc", "pw", nullptr, RemoteAcct_ChecksumFactor());
    // The checksum fills the last four of 48 bytes, from offset 44: 531 * 7 = 3717 = 0x0E85, low
    // byte first.
    EXPECT_EQ(Bytes(sum7.begin() + 44, sum7.end()), (Bytes{0x85, 0x0E, 0, 0}));  // 531 * 7
    root.WriteFile(Settings_FilePath(), "acct_manage_checksum_factor = 12345\n");
    Settings_Reload();
    EXPECT_EQ(RemoteAcct_ChecksumFactor(), 12345u);

    // More than 32 bits, a negative number and trailing letters each fall back to the default. The
    // capture starts after the reload, so the line naming the setting has to come from reading the
    // factor.
    for (const char* bad : {"0x1FFFFFFFF", "-1", "12z"}) {
        root.WriteFile(Settings_FilePath(), std::string("acct_manage_checksum_factor = ") + bad + "\n");
        Settings_Reload();
        TraceCapture cap;
        EXPECT_EQ(RemoteAcct_ChecksumFactor(), kFactor) << bad;
        EXPECT_TRUE(cap.Contains("acct_manage_checksum_factor")) << bad;
    }
}

// The return value does not tell where a call stopped, so the trace is checked as well.
TEST(RemoteAccountRecords, CommandsOutsideTheTableReturnAtOnce)
{
    RemoteAcct_ResetForTest();
    TraceCapture cap;
    for (int cmd : {0, 7, -1, 100}) EXPECT_EQ(remote_account_manage(cmd, "198.51.100.1", "a", "b", nullptr), -1);
    EXPECT_FALSE(cap.Contains("parse_remote_server"));  // nothing resolved, nothing connected
    EXPECT_FALSE(cap.Contains("connect"));
}

}  // namespace
