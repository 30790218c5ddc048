// Multi-control requests planned against this unit's account: which answer bytes and which
// video action each request gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/task_media_trans/mul_ctrl_sip_acc.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kOwn = "gate-0101";
constexpr const char* kSender = "198.51.100.11";

// Builds a 24-byte head and the items: account in bytes 0 to 19, then code and item length, both
// low byte first. With {"vp:30000"} the item area is 9 bytes, eight characters and a zero, so the
// request has 33. A stated length of zero or more replaces the real one, which lets a case lie
// about it.
Bytes Request(const char* account, uint16_t code, const std::vector<std::string>& items, int stated = -1)
{
    Bytes r(24, 0);
    strncpy(reinterpret_cast<char*>(r.data()), account, 20);
    for (const std::string& i : items) r.insert(r.end(), i.begin(), i.end() + 1);
    const int area = stated >= 0 ? stated : int(r.size() - 24);
    r[20] = uint8_t(code);
    r[21] = uint8_t(code >> 8);
    r[22] = uint8_t(area);
    r[23] = uint8_t(area >> 8);
    return r;
}

// the answer: own account, code, 0, item length, items
Bytes Answer(uint16_t code, const std::vector<std::string>& items)
{
    Bytes a(26, 0);
    // Copying at most 19 characters leaves byte 19 zero, so the account field stays terminated.
    strncpy(reinterpret_cast<char*>(a.data()), kOwn, 19);
    a[20] = uint8_t(code);
    for (const std::string& i : items) a.insert(a.end(), i.c_str(), i.c_str() + i.size() + 1);
    // One byte is enough here: the longest item list expected in these tests takes 39 bytes. The
    // default unicast list takes 6 + 9 + 6 + 9 = 30.
    a[24] = uint8_t(a.size() - 26);
    return a;
}

// Passes the number of bytes that came separately from the length stated inside the request, so
// the two can disagree.
MulCtrlPlan Plan(const Bytes& req, const char* own = kOwn)
{
    MulCtrlPlan p;
    MulCtrlBySipAcc_Plan(own, kSender, req.data(), int(req.size()), &p);
    return p;
}

TEST(MulCtrlPlan, StartsGiveTheirAnswerAndVideoAction)
{
    // The answer when a request changes nothing. The unicast items carry no address, even when the
    // request named another receiver; only the multicast items carry their group.
    const std::vector<std::string> uni = {"vi-u:", "vp:28080", "ai-u:", "ap:28081"};
    // Each case is a start, code 1, with the expected answer items and the video target. An item
    // that cannot be used leaves the earlier value standing, while a valid later one replaces it:
    // "vi-m:" followed by "vi-u:" ends as unicast to the sender. In the case stating 9 bytes,
    // "vp:30000" and its zero fill the area, so the "vi-m:" behind it is not read.
    const struct {
        const char* name;
        Bytes req;
        std::vector<std::string> answer;
        bool multicast;
        const char* addr;
        int port;
    } cases[] = {
        {"no_items", Request(kOwn, 1, {}), uni, false, kSender, 28080},
        {"multicast_port_30000", Request(kOwn, 1, {"vi-m:", "vp:30000"}),
         {"vi-m:236.6.9.1", "vp:30000", "ai-u:", "ap:28081"}, true, "236.6.9.1", 30000},
        {"text_after_vi-m_ignored", Request(kOwn, 1, {"vi-m:10.0.0.1"}),
         {"vi-m:236.6.9.1", "vp:28080", "ai-u:", "ap:28081"}, true, "236.6.9.1", 28080},
        {"empty_vp_keeps_default", Request(kOwn, 1, {"vp:"}), uni, false, kSender, 28080},
        {"unicast_elsewhere", Request(kOwn, 1, {"vi-u:198.51.100.20", "vp:1234", "ai-m:", "ap:4000"}),
         {"vi-u:", "vp:1234", "ai-m:236.6.9.2", "ap:4000"}, false, "198.51.100.20", 1234},
        {"later_item_overrides", Request(kOwn, 1, {"vi-m:", "vi-u:", "vp:1", "vp:2"}),
         {"vi-u:", "vp:2", "ai-u:", "ap:28081"}, false, kSender, 2},
        {"port_out_of_range_is_empty", Request(kOwn, 1, {"vp:65536", "ap:0"}), uni, false, kSender, 28080},
        {"port_not_digits", Request(kOwn, 1, {"vp:12ab", "ap:-5"}), uni, false, kSender, 28080},
        {"bad_address_ignored", Request(kOwn, 1, {"vi-u:198.51.100.200.1", "vi-u:host"}), uni, false, kSender, 28080},
        {"unknown_items_skipped", Request(kOwn, 1, {"xx:1", "", "vp:30001"}),
         {"vi-u:", "vp:30001", "ai-u:", "ap:28081"}, false, kSender, 30001},
        // the walk keeps to the stated length and to the bytes that came
        {"stated_length_shorter", Request(kOwn, 1, {"vp:30000", "vi-m:"}, 9),
         {"vi-u:", "vp:30000", "ai-u:", "ap:28081"}, false, kSender, 30000},
        {"stated_length_longer", Request(kOwn, 1, {"vp:30000"}, 4000),
         {"vi-u:", "vp:30000", "ai-u:", "ap:28081"}, false, kSender, 30000},
        {"item_without_zero_ends_walk", [] {
             Bytes r = Request(kOwn, 1, {"vp:30000"});
             const std::string cut = "vi-m:";
             r.insert(r.end(), cut.begin(), cut.end());
             // The length must be restated to cover the five added bytes, 9 + 5 = 14. With the old
             // 9 the walk would end before "vi-m:", and the case would not show that an
             // unterminated item is ignored.
             r[22] = uint8_t(r.size() - 24);
             return r;
         }(),
         {"vi-u:", "vp:30000", "ai-u:", "ap:28081"}, false, kSender, 30000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MulCtrlPlan p = Plan(c.req);
        ASSERT_EQ(p.action, MULCTRL_DO_START);
        // Comparing up to answer_len checks the length and every byte at once, including the zeros
        // between items.
        EXPECT_EQ(Bytes(p.answer, p.answer + p.answer_len), Answer(2, c.answer));
        EXPECT_EQ(p.video_multicast, c.multicast);
        EXPECT_STREQ(p.video_addr, c.addr);
        EXPECT_EQ(p.video_port, c.port);
    }
}

TEST(MulCtrlPlan, PauseAnswersCodeFourWithoutItems)
{
    // The port item has no effect on a pause: the answer is the bare 26-byte head with an item
    // length of zero.
    const MulCtrlPlan p = Plan(Request(kOwn, 3, {"vp:30000"}));
    EXPECT_EQ(p.action, MULCTRL_DO_PAUSE);
    EXPECT_EQ(Bytes(p.answer, p.answer + p.answer_len), Answer(4, {}));
}

TEST(MulCtrlPlan, SilenceForOtherAccountsCodesAndShortRequests)
{
    Bytes twenty(24, 'a');  // an account of 20 characters without its zero
    twenty[20] = 1;
    // Left as 'a', byte 21 would make the code 0x6101 and the request would be refused for that.
    // With code 1 and no items, the account alone decides, and a comparison of only 19 characters
    // would wrongly match.
    twenty[21] = twenty[22] = twenty[23] = 0;
    // Nearly all of these differ from a valid start in one respect. Two empty accounts are equal
    // and still get silence, and 23 bytes is one short of the head.
    const struct {
        const char* name;
        Bytes req;
        const char* own;
    } cases[] = {
        {"foreign_account", Request("gate-0102", 1, {}), kOwn},
        {"prefix_of_own", Request("gate-010", 1, {}), kOwn},
        {"empty_account_empty_own", Request("", 1, {}), ""},
        {"code_2", Request(kOwn, 2, {}), kOwn},
        {"code_0", Request(kOwn, 0, {}), kOwn},
        {"23_bytes", [] { Bytes r = Request(kOwn, 1, {}); r.resize(23); return r; }(), kOwn},
        {"twenty_chars_vs_nineteen", twenty, "aaaaaaaaaaaaaaaaaaa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the action is checked, as a silent plan has no answer or video target to compare.
        EXPECT_EQ(Plan(c.req, c.own).action, MULCTRL_NONE);
    }
}

}  // namespace
