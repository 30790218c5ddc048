// The call dialogue's layouts, answers and callback rows.
#include "app/obj_Call_Business/call_business.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// 198.51.100.7 as the socket layer holds it (network order in an integer)
constexpr int32_t kIp7 = int32_t(198u | 51u << 8 | 100u << 16 | 7u << 24);

// Every field gets its own recognisable value, so a byte packed at the wrong offset shows up in
// the comparisons below. Returned by value: a test may change its copy, as the ERROR and GETSTATE
// cases do.
CALLER_STRUCT Invite()
{
    CALLER_STRUCT m{};
    m.msg_head = {113, 111, CALLER_MSG_INVITE, 0};
    m.call_type = IpCallType_ZafUnicast;
    // The two bytes of 0x0107 differ, which makes the low-byte-first order visible: 07 then 01 in
    // kInviteWire.
    m.s_addr = {.gatewayid = 0x0107, .ip = kIp7, .rt = 5, .code = 3};
    m.t_addr = {.gatewayid = 9, .ip = 0, .rt = 0, .code = 17};
    // Only two ext bytes count, but packing still writes the whole 20-byte ext area; the other 18
    // are zero from m{}.
    m.ext_len = 2;
    m.ext_buf[0] = 0xAA;
    m.ext_buf[1] = 0xBB;
    return m;
}

// Offsets follow from the sizes: head 4, call type 1, two addresses of 8, ext_len 4, ext 20,
// together 45. So ext_len starts at 21 and the ext bytes at 25, the offsets the other tests index
// directly.
const Bytes kInviteWire = {
    113, 111, 1, 0,                       // head
    0,                                    // call type
    0x07, 0x01, 198, 51, 100, 7, 5, 3,    // s_addr: gateway id LE, IP octets in order, rt, code
    9, 0, 0, 0, 0, 0, 0, 17,              // t_addr
    2, 0, 0, 0,                           // ext_len LE
    0xAA, 0xBB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

TEST(CallMessage, PacksFortyFiveBytesAndReadsThemBack)
{
    uint8_t out[CALLER_STRUCT_LEN];
    ASSERT_EQ(CALLER_STRUCT_LEN, CallMsg_Pack(Invite(), out, sizeof out));
    EXPECT_EQ(kInviteWire, Bytes(out, out + sizeof out));
    // One byte too few is refused with -1 rather than packed in part.
    EXPECT_EQ(-1, CallMsg_Pack(Invite(), out, CALLER_STRUCT_LEN - 1));

    // as the serial link hands it over: the sum byte rides along
    Bytes wire = kInviteWire;
    // Makes 46 bytes. Unpacking must accept the extra byte and leave it out of the message.
    wire.push_back(0x5C);
    CALLER_STRUCT m;
    ASSERT_EQ(0, CallMsg_Unpack(wire.data(), int(wire.size()), &m));
    EXPECT_EQ(CALLER_MSG_INVITE, m.msg_head.msg_type);
    EXPECT_TRUE(GlobalAddr_Equal(Invite().s_addr, m.s_addr));
    EXPECT_TRUE(GlobalAddr_Equal(Invite().t_addr, m.t_addr));
    EXPECT_EQ(2, m.ext_len);
    EXPECT_EQ(0xBB, m.ext_buf[1]);
    // The logic address is rt * 32 + code, here 163, so a code takes the low five bits.
    EXPECT_EQ(5 * 32 + 3, GlobalAddr_LogicAddr(m.s_addr));
}

TEST(CallMessage, ShortMessagesAndWildLengthsAreBounded)
{
    // the be-called timer's TIMEOUT is 25 bytes: no ext bytes at all
    Bytes timeout(CALL_MSG_FIXED_LEN, 0);
    // Bytes 2 and 3 are type and sub type; the rest stay zero, including the ext_len at 21.
    timeout[2] = CALLER_MSG_TIMEOUT;
    timeout[3] = CALLER_TOUT_CHECKLINK;
    CALLER_STRUCT m;
    ASSERT_EQ(0, CallMsg_Unpack(timeout.data(), int(timeout.size()), &m));
    EXPECT_EQ(CALLER_TOUT_CHECKLINK, m.msg_head.msg_sub_type);
    EXPECT_EQ(0, m.ext_len);
    // With 24 bytes the fixed part is incomplete, and that is an error, unlike a bad ext_len,
    // which is only cut down.
    EXPECT_EQ(-1, CallMsg_Unpack(timeout.data(), CALL_MSG_FIXED_LEN - 1, &m));

    // The wanted ext_len is the claim limited by what arrived and by the 20-byte buffer. 30 bytes
    // leave 30 - 25 = 5 for ext, so a claim of 20 becomes 5; 46 bytes leave 21, yet 255 becomes
    // 20. A negative claim gives 0.
    struct {
        const char* name;
        int len;
        uint8_t ext_len[4];
        int want;
    } cases[] = {
        {"claims_more_than_came", 30, {20, 0, 0, 0}, 5},
        {"claims_beyond_the_buffer", 46, {0xFF, 0, 0, 0}, 20},
        {"negative", 46, {0xFF, 0xFF, 0xFF, 0xFF}, 0},
        {"as_sent", 46, {3, 0, 0, 0}, 3},
    };
    for (const auto& c : cases) {
        Bytes b(size_t(c.len), 0x11);
        // Overwrites ext_len in place; every other byte keeps the 0x11 filler.
        std::copy(c.ext_len, c.ext_len + 4, b.begin() + 21);
        ASSERT_EQ(0, CallMsg_Unpack(b.data(), c.len, &m)) << c.name;
        EXPECT_EQ(c.want, m.ext_len) << c.name;
    }
}

// The answer is 26 bytes: the 25 fixed ones plus a single result byte. The first two head bytes
// swap places, which sends it back to the asker.
TEST(CallAnswers, BusinessAnswerIsTheRequestTurnedRound)
{
    uint8_t out[CALL_BUSINESS_RSP_LEN];
    ASSERT_EQ(CALL_BUSINESS_RSP_LEN, CallMsg_PackBusinessRsp(Invite(), CALL_RSP_REFUSED, out, sizeof out));
    const Bytes want = {
        111, 113, 0x81, 0,                   // to the call server, from this task, INVITE | 0x80
        0,                                   // call type
        0x07, 0x01, 198, 51, 100, 7, 5, 3,   // s_addr copied
        9, 0, 0, 0, 0, 0, 0, 17,             // t_addr copied
        1, 0, 0, 0,                          // ext_len 1
        1,                                   // refused
    };
    EXPECT_EQ(want, Bytes(out, out + sizeof out));

    CALLER_STRUCT err = Invite();
    err.msg_head.msg_type = CALLER_MSG_ERROR;
    err.msg_head.msg_sub_type = 4;
    CallMsg_PackBusinessRsp(err, CALL_RSP_ACCEPTED, out, sizeof out);
    EXPECT_EQ(0x87, out[2]);
    EXPECT_EQ(4, out[3]);  // the sub type goes back as it came
    // The same buffer held 1 here after the refused answer, so the 0 proves that the result byte
    // was written again.
    EXPECT_EQ(0, out[25]);
    EXPECT_EQ(-1, CallMsg_PackBusinessRsp(err, 0, out, CALL_BUSINESS_RSP_LEN - 1));
}

// Unlike the business answer, this one echoes neither sub type, call type nor addresses. The
// request has all of them set, so a copied field would break the comparison with the zero-filled
// want.
TEST(CallAnswers, StateAnswerCarriesOnlyTheState)
{
    CALLER_STRUCT get = Invite();
    get.msg_head = {112, 111, CALLER_MSG_GETSTATE, 7};
    uint8_t out[CALL_BUSINESS_RSP_LEN];
    ASSERT_EQ(CALL_BUSINESS_RSP_LEN, CallMsg_PackStateRsp(get, 3, out, sizeof out));
    Bytes want(CALL_BUSINESS_RSP_LEN, 0);
    want[0] = 111;
    want[1] = 112;
    want[2] = 0x8C;
    want[21] = 1;
    want[25] = 3;
    EXPECT_EQ(want, Bytes(out, out + sizeof out));
}

// ---- callback rows: three objects with their own tables ----

int g_calls[4];
void CbUnicast(CALLER_STRUCT*) { g_calls[0]++; }
void CbSip(CALLER_STRUCT*) { g_calls[2]++; }
// Counts only a non-null message, so the final count also proves that CallBack_Run hands its
// message on.
void CbSipTest(CALLER_STRUCT* m) { g_calls[3] += m ? 1 : 0; }

const CallBackRow TABLE_TEST_CALLER_TOACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = CbUnicast},
};
const CallBackRow TABLE_TEST_DIVERT_TOACK[] = {
    {.call_type = IpCallType_Sip, .callback = CbSip},
    {.call_type = IpCallType_SipTest, .callback = CbSipTest},
    {.call_type = IpCallType_Sip, .callback = CbUnicast},  // never reached: the first row wins
};
// The type matches but there is no function to call, a different case from an absent table or a
// missing row.
const CallBackRow TABLE_TEST_EMPTY_SLOT[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = nullptr},
};

// Fills ToAck as kDivert does, but with another table, so the same event can be run against both
// objects and the results told apart.
const CallBackSet kCaller = {
    .ToInvite = CALLBACK_TABLE_ABSENT,
    .ToRinging = CALLBACK_TABLE_ABSENT,
    .ToAck = CallBack_TableOf(TABLE_TEST_CALLER_TOACK),
    .ToBye = CALLBACK_TABLE_ABSENT,
    .ToWaiting = CallBack_TableOf(TABLE_TEST_EMPTY_SLOT),
    .ToUnlock = CALLBACK_TABLE_ABSENT,
    .ToError = CALLBACK_TABLE_ABSENT,
    .ToTimeout = CALLBACK_TABLE_ABSENT,
    .ToForceClose = CALLBACK_TABLE_ABSENT,
    .ToRedial = CALLBACK_TABLE_ABSENT,
    .ToTransfer = CALLBACK_TABLE_ABSENT,
};
const CallBackSet kDivert = {
    .ToInvite = CALLBACK_TABLE_ABSENT,
    .ToRinging = CALLBACK_TABLE_ABSENT,
    .ToAck = CallBack_TableOf(TABLE_TEST_DIVERT_TOACK),
    .ToBye = CALLBACK_TABLE_ABSENT,
    .ToWaiting = CALLBACK_TABLE_ABSENT,
    .ToUnlock = CALLBACK_TABLE_ABSENT,
    .ToError = CALLBACK_TABLE_ABSENT,
    .ToTimeout = CALLBACK_TABLE_ABSENT,
    .ToForceClose = CALLBACK_TABLE_ABSENT,
    .ToRedial = CALLBACK_TABLE_ABSENT,
    .ToTransfer = CALLBACK_TABLE_ABSENT,
};

// The plain lookup returns a 0-based index or -1. The row count passed in bounds the search, not
// the real size of the array: SipTest sits at index 1 and is not found with a count of 1.
TEST(CallBackRows, LookupTakesTheFirstRowOfTheType)
{
    EXPECT_EQ(0, Get_Caller_ByType_CallbackID(TABLE_TEST_DIVERT_TOACK, 3, IpCallType_Sip));
    EXPECT_EQ(1, Get_Caller_ByType_CallbackID(TABLE_TEST_DIVERT_TOACK, 3, IpCallType_SipTest));
    EXPECT_EQ(-1, Get_Caller_ByType_CallbackID(TABLE_TEST_DIVERT_TOACK, 3, IpCallType_ZafUnicast));
    EXPECT_EQ(-1, Get_Caller_ByType_CallbackID(TABLE_TEST_DIVERT_TOACK, 1, IpCallType_SipTest));  // past the count
    EXPECT_EQ(-1, Get_Caller_ByType_CallbackID(TABLE_TEST_DIVERT_TOACK, 0, IpCallType_Sip));
    EXPECT_EQ(-1, Get_Caller_ByType_CallbackID(nullptr, 3, IpCallType_Sip));
    // the test program's 1-based form
    EXPECT_EQ(2, Get_Caller_ByType_CallbackID_Common(TABLE_TEST_DIVERT_TOACK, 3, IpCallType_SipTest));
    // In the 1-based form 0 means not found, so a caller must subtract 1 before indexing the
    // table.
    EXPECT_EQ(0, Get_Caller_ByType_CallbackID_Common(TABLE_TEST_CALLER_TOACK, 1, IpCallType_Sip));
    EXPECT_EQ(3, CallBack_TableOf(TABLE_TEST_DIVERT_TOACK).numbers);
}

TEST(CallBackRows, EachObjectRunsOnlyItsOwnRows)
{
    CALLER_STRUCT m = Invite();
    // The counters are globals and would keep their values if the test ran again in the same
    // process.
    for (int& c : g_calls) c = 0;
    EXPECT_TRUE(CallBack_Run(kCaller.ToAck, IpCallType_ZafUnicast, &m));
    EXPECT_FALSE(CallBack_Run(kCaller.ToAck, IpCallType_Sip, &m));       // no row: the machine goes on alone
    EXPECT_FALSE(CallBack_Run(kCaller.ToBye, IpCallType_ZafUnicast, &m)); // absent table
    EXPECT_FALSE(CallBack_Run(kCaller.ToWaiting, IpCallType_ZafUnicast, &m));  // empty slot fails softly
    EXPECT_TRUE(CallBack_Run(kDivert.ToAck, IpCallType_SipTest, &m));
    EXPECT_TRUE(CallBack_Run(kDivert.ToAck, IpCallType_Sip, &m));
    EXPECT_FALSE(CallBack_Run(kDivert.ToAck, IpCallType_ZafUnicast, &m));
    // This one call came from kCaller. Had kDivert also run its second Sip row, which names the
    // same function, the count would be 2.
    EXPECT_EQ(1, g_calls[0]);
    EXPECT_EQ(1, g_calls[2]);
    EXPECT_EQ(1, g_calls[3]);
}

TEST(CallLog, AddressPrintsAsGatewayAndLogicAddress)
{
    char s[64];
    const Global_Addr_Stru a = {.gatewayid = 7, .ip = kIp7, .rt = 1, .code = 1};
    // The length is 8 for the tag, 10 for "(007,0033)" and 3 for the text. The second number is
    // the logic address, 1 * 32 + 1 = 33, padded to four digits.
    EXPECT_EQ(21, CallLog_Format(s, sizeof s, "[Unlock]", a, " OK"));
    EXPECT_STREQ("[Unlock](007,0033) OK", s);
    CallLog_Format(s, sizeof s, "[Link]", {.gatewayid = 300, .ip = 0, .rt = 31, .code = 31}, "No YqDev");
    EXPECT_STREQ("[Link](300,1023)No YqDev", s);
    char tiny[8];
    // On a short buffer the result is the number of characters stored, not the 21 the full line
    // needs, and the text stays terminated.
    EXPECT_EQ(7, CallLog_Format(tiny, sizeof tiny, "[Unlock]", a, " OK"));
    EXPECT_STREQ("[Unlock", tiny);
}

}  // namespace
