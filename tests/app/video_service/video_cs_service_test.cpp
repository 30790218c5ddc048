// The video service's states and notices, the subscription payloads and the subscriber list on
// passes driven by hand (the instances are not started: every send fails at once).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <vector>

#include "app/task_table.h"
#include "app/variant.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_adjust.h"
#include "app/video_service/ip_camera_control/ip_camera_control.h"
#include "app/video_service/ip_camera_control/subscriber_list.h"
#include "app/video_service/ip_camera_control/video_multicast_server.h"
#include "app/video_service/ip_video_control/ip_video_control.h"
#include "app/video_service/ip_video_cs_control.h"
#include "app/video_service/video_multicast_msg.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Drives the video service by direct calls and looks at what it leaves behind: its state, the
// notices queued for the control task, and the stream starts and stops recorded here. Subscribers
// run out by passes called from the test, not by a clock, so expiry can be checked to the exact
// pass. The fixture resets the service, the client, the camera server and the subscriber list
// before each test, because all of them keep state outside the test objects. The payload tests
// need none of this and only compare packed bytes.
std::vector<uint32_t> stream_events;  // group of a start, 0 for a stop
// Returns 0 so that the service takes the stream as started; only the group is kept, the port is
// ignored.
int RecordStart(uint32_t group, uint16_t) { stream_events.push_back(group); return 0; }
int RecordStop() { stream_events.push_back(0); return 0; }

class VideoService : public testing::Test {
protected:
    void SetUp() override
    {
        Variant_Select(ProgramKind::Station);
        TaskTable_ResetForTest();
        // The queues must exist before a test runs, since Notices reads the control task's queue.
        // If this fails, the rest of the set-up is skipped.
        ASSERT_EQ(TaskTable_CreateQueues(), 0);
        VideoService_ResetForTest();
        IpVideoClient_ResetForTest();
        IpCameraServer_ResetForTest();
        SubscriberList_ResetForTest();
        VideoMulticastServer_SetPauseForTest(0);
        // Puts the two recorders in place of the stream's start and stop, so a test sees each call
        // as an entry in stream_events.
        VideoMulticastServer_SetStreamForTest(RecordStart, RecordStop);
        // With the server switched off, a start is refused with -1, as the Unavailable row of the
        // state table shows.
        enable_video_server();
        // Comes last, so that a stop called by a reset doesn't count as part of the test.
        stream_events.clear();
    }
    void TearDown() override
    {
        SubscriberList_ResetForTest();
        VideoMulticastServer_ResetForTest();
        VideoService_ResetForTest();
        TaskTable_ResetForTest();
    }
    // the types of the notices the control task got so far
    static Bytes Notices()
    {
        Bytes types;
        uint8_t* m = nullptr;
        int n;
        // Empties the queue until a pop brings nothing, so each call returns just the notices
        // since the call before.
        while ((n = pop_vdp_common_queue(task_control.p_msg_buf, &m, 1)) > 0) {
            // A notice has four bytes: 10, 10, the type and 0. Anything else becomes 0xFF, so a
            // malformed message fails the comparison instead of going unseen.
            if (n == 4 && m[0] == 10 && m[1] == 10 && m[3] == 0) types.push_back(m[2]);
            else types.push_back(0xFF);
            // Each popped message is purged only after its bytes have been read through m.
            purge_vdp_common_queue(task_control.p_msg_buf);
        }
        return types;
    }
};

TEST(VideoSubscriptionPayloads, PackByteByByteAndRefuseShortPayloads)
{
    uint8_t b[16];
    // Three fields of four bytes each, low byte first: 30 becomes 30, 0, 0, 0.
    ASSERT_EQ(VdSubscribeReq_Pack({0, 30, 0x01020304}, b), 12);
    EXPECT_EQ(Bytes(b, b + 12), (Bytes{0, 0, 0, 0, 30, 0, 0, 0, 4, 3, 2, 1}));
    in_addr g{};
    inet_pton(AF_INET, "224.0.2.1", &g);
    // 3000000 is 0x2DC6C0 and 28107 is 0x6DCB, both written low byte first. The group address
    // keeps its network order and reads 224, 0, 2, 1.
    ASSERT_EQ(VdSubscribeRsp_Pack({1, 3000000, 28107, g.s_addr}, b), 16);
    EXPECT_EQ(Bytes(b, b + 16), (Bytes{1, 0, 0, 0, 0xC0, 0xC6, 0x2D, 0, 0xCB, 0x6D, 0, 0, 224, 0, 2, 1}));
    vd_subscribe_rsp_pack rsp{};
    ASSERT_EQ(VdSubscribeRsp_Unpack(b, 16, &rsp), 0);
    EXPECT_EQ(rsp.vd_multicast_port, 28107);
    EXPECT_EQ(rsp.vd_multicast_ip, g.s_addr);
    EXPECT_EQ(VdSubscribeRsp_Unpack(b, 15, &rsp), -1);
    vd_subscribe_req_pack req{};
    EXPECT_EQ(VdSubscribeReq_Unpack(b, 11, &req), -1);
    // The buffer still holds the answer packed above, so the zeros show that the rest of the
    // payload is really written.
    ASSERT_EQ(VdResult_Pack(1, VD_CANCEL_RSP_LEN, b), 12);
    EXPECT_EQ(Bytes(b, b + 12), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // The pad byte is given a value of its own to show that it travels between the three data
    // bytes and the state.
    UDP_Image_t img{.dir = ADJ_INC, .type = ADJ_BRIGHT, .data = {1, 2, 3}, .pad = 0xEE, .state = 1};
    ASSERT_EQ(UdpImage_Pack(img, b), 16);
    EXPECT_EQ(Bytes(b, b + 16), (Bytes{3, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3, 0xEE, 1, 0, 0, 0}));
    // Twelve bytes end before the state field, so the record is refused.
    EXPECT_EQ(UdpImage_Unpack(b, 12, &img), -1);
}

TEST(VideoSubscriptionPayloads, CameraPortFollowsNodeIdAndVariant)
{
    Variant_Select(ProgramKind::Station);
    // The node id is added to 28100 for this variant.
    EXPECT_EQ(VideoServerPortOf(7), 28107);
    EXPECT_EQ(VideoServerPortOf(0), 28100);
    Variant_Select(ProgramKind::Tarvisk);
    EXPECT_EQ(VideoServerPortOf(7), 28005);
    // The variant is a global choice, so it is put back for whatever runs next.
    Variant_Select(ProgramKind::Station);
}

// (state, request) -> result, notice and records
TEST_F(VideoService, StateTable)
{
    enum Start { Idle, Server3, Client };
    enum Req { ApplySame, ApplyOther, ClientOff, ServerClose, ClientClose, Unavailable };
    struct Row {
        Start start;
        Req req;
        int result;
        Bytes notices;  // after the start's own
        int state;
        int dev_id;
    };
    // 106 and 107 report the server going on and off, 111 the client being turned off, 112 the
    // client's close. Turning the client off gives 111 even when it wasn't on, and leaves a
    // running server alone. A start for the device already served gives 0 without a second notice,
    // while another device gets -1. After a server close the device id stays at 3 although the
    // state is idle.
    const Row rows[] = {
        {Idle, ApplySame, 0, {106}, VIDEO_CS_SERVER, 3},
        {Idle, ClientOff, 0, {111}, VIDEO_CS_IDLE, 0},
        {Idle, Unavailable, -1, {}, VIDEO_CS_IDLE, 0},
        {Server3, ApplySame, 0, {}, VIDEO_CS_SERVER, 3},
        {Server3, ApplyOther, -1, {}, VIDEO_CS_SERVER, 3},
        {Server3, ClientOff, 0, {111}, VIDEO_CS_SERVER, 3},
        {Server3, ServerClose, 0, {107}, VIDEO_CS_IDLE, 3},
        {Client, ApplySame, 1, {}, VIDEO_CS_CLIENT, 0},
        {Client, ClientOff, 0, {111}, VIDEO_CS_IDLE, 0},
        {Client, ClientClose, 0, {112}, VIDEO_CS_IDLE, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "start " << r.start << " request " << r.req);
        // SetUp runs once for the whole table, so every row starts over by itself. The server is
        // enabled again because the Unavailable row switches it off.
        VideoService_ResetForTest();
        enable_video_server();
        if (r.start == Server3) {
            ASSERT_EQ(api_video_s_service_start_apply(ip_camera_multicast, 0, 3), 0);
        }
        // a transport that needs nothing on the network: the client counts as on
        if (r.start == Client) {
            ASSERT_EQ(api_video_c_service_turn_on(ip_video_kelpdrome, 0, 0, 30), 0);
        }
        // Throws away the notices of the start, so that only those of the request are compared.
        Notices();
        // No row expects -9, so a request that was never made can't pass.
        int rc = -9;
        switch (r.req) {
        case ApplySame: rc = api_video_s_service_start_apply(ip_camera_multicast, 0, 3); break;
        case ApplyOther: rc = api_video_s_service_start_apply(ip_camera_multicast, 0, 4); break;
        case ClientOff: rc = api_video_c_service_turn_off(); break;
        case ServerClose: rc = api_video_s_service_close_notify(); break;
        case ClientClose: rc = api_video_c_service_close_notify(); break;
        case Unavailable:
            {
                // A record with zeros around the multicast proxy makes the server unavailable
                // before the start is tried.
                const VIDEO_PROXY off = {0, PROXY_MULTICAST, 0};
                set_video_server_proxy(&off);
            }
            rc = api_video_s_service_start_apply(ip_camera_multicast, 0, 3);
            break;
        }
        EXPECT_EQ(rc, r.result);
        EXPECT_EQ(Notices(), r.notices);
        EXPECT_EQ(api_get_video_cs_service_state(), r.state);
        EXPECT_EQ(api_get_video_s_service_dev_id(), r.dev_id);
    }
}

TEST_F(VideoService, ClientOnNoticesAndTypes)
{
    EXPECT_EQ(api_video_c_service_turn_on(ip_video_kelpdrome, 0, 0, 30), 0);
    EXPECT_EQ(Notices(), Bytes{110});
    EXPECT_EQ(api_get_video_c_type(), ip_video_kelpdrome);
    // A null proxy record is refused.
    EXPECT_EQ(set_video_server_proxy(nullptr), -1);
}

TEST_F(VideoService, ImageAdjustIsRefusedOnlyWhileShowingVideo)
{
    UDP_Image_t rec{.dir = ADJ_GET, .type = ADJ_CONTRAST, .data = {7, 8, 9}, .pad = 0, .state = 0};
    ASSERT_EQ(api_video_c_service_turn_on(ip_video_kelpdrome, 0, 0, 30), 0);
    EXPECT_EQ(api_video_s_service_adjust(&rec), -1);
    // The refused record comes back as it was: contrast is the first of the three data bytes, 7,
    // and brightness the second, 8.
    EXPECT_EQ(rec.data.logContrastCnt, 7);
    api_video_c_service_turn_off();
    // an unhandled combination changes nothing, in IDLE and SERVER
    EXPECT_EQ(api_video_s_service_adjust(&rec), 0);
    ASSERT_EQ(api_video_s_service_start_apply(ip_camera_multicast, 0, 1), 0);
    EXPECT_EQ(api_video_s_service_adjust(&rec), 0);
    EXPECT_EQ(rec.data.logBrightCnt, 8);
}

// ---- the subscriber list on hand-driven passes ----

void Passes(int n)
{
    // One pass is a tenth of a second in the list's reckoning: a period of 12 lasts 120 passes.
    for (int i = 0; i < n; ++i) server_userlist_monitor_pass();
}

TEST_F(VideoService, PeriodZeroExpiresOnTheNextPassAndStopsTheStream)
{
    // A period of 0 is still accepted and makes an entry; it is the next pass that removes it.
    ASSERT_EQ(Api_LocalMemo_VideoServer_Start(1, 0), 0);
    EXPECT_EQ(get_total_subscriber_list(), 1);
    EXPECT_EQ(Notices(), Bytes{106});
    Passes(1);
    EXPECT_EQ(get_total_subscriber_list(), 0);
    // One start and one stop, the stop last.
    EXPECT_EQ(stream_events.size(), 2u);
    EXPECT_EQ(stream_events.back(), 0u);
    EXPECT_EQ(Notices(), Bytes{107});
    EXPECT_EQ(api_get_video_cs_service_state(), VIDEO_CS_IDLE);
}

TEST_F(VideoService, MemoOfTwelveSecondsEndsAfter120Passes)
{
    ASSERT_EQ(Api_LocalMemo_VideoServer_Start(1, 12), 0);
    Notices();
    // One pass short of 12 * 10, so the entry must still be there and nothing may have been
    // reported.
    Passes(119);
    EXPECT_EQ(get_total_subscriber_list(), 1);
    EXPECT_TRUE(Notices().empty());
    Passes(1);
    EXPECT_EQ(get_total_subscriber_list(), 0);
    EXPECT_EQ(Notices(), Bytes{107});
}

TEST_F(VideoService, RenewalKeepsOneEntryAndRestartsItsTimer)
{
    // A new entry returns the new number of subscribers. A renewal returns -1, the same value as a
    // full list, so the caller can't tell the two apart by it.
    ASSERT_EQ(activate_subscriber_list(0x0B0A0A0A, 1), 1);
    Passes(9);
    EXPECT_EQ(activate_subscriber_list(0x0B0A0A0A, 1), -1);
    EXPECT_EQ(get_total_subscriber_list(), 1);
    // 18 passes since the first call but only 9 since the renewal, so the entry lives on. The
    // tenth pass ends it.
    Passes(9);
    EXPECT_EQ(get_total_subscriber_list(), 1);
    Passes(1);
    EXPECT_EQ(get_total_subscriber_list(), 0);
}

TEST_F(VideoService, TwoViewersStopTheStreamOnlyAfterTheSecond)
{
    // Two viewers apply but only one 106 may follow, since the second finds the server already on.
    ASSERT_EQ(api_camera_server_multicast_apply_on(0x0B0A0A0A, 2), 0);
    ASSERT_EQ(api_camera_server_multicast_apply_on(0x0C0A0A0A, 2), 0);
    activate_subscriber_list(0x0B0A0A0A, 1);
    activate_subscriber_list(0x0C0A0A0A, 2);
    EXPECT_EQ(Notices(), Bytes{106});
    // The first viewer's 1 second is over. The second viewer had 2 seconds, so it would be due
    // after 20 passes.
    Passes(10);
    EXPECT_EQ(get_total_subscriber_list(), 1);
    EXPECT_TRUE(stream_events.empty());
    // the entry moved into the freed place missed one pass
    Passes(10);
    EXPECT_EQ(get_total_subscriber_list(), 1);
    // Pass 21 removes the last entry. Only now may the stream stop and the 107 go out.
    Passes(1);
    EXPECT_EQ(get_total_subscriber_list(), 0);
    EXPECT_EQ(stream_events, std::vector<uint32_t>{0});
    EXPECT_EQ(Notices(), Bytes{107});
}

TEST_F(VideoService, LongPeriodDoesNotExpireAtOnce)
{
    // Turned into milliseconds, 3,000,000 seconds would be 3,000,000,000, above the 2,147,483,647
    // of a signed 32-bit number. A timer that wrapped to a negative value would end on the first
    // pass.
    ASSERT_EQ(activate_subscriber_list(0x0B0A0A0A, 3000000), 1);
    Passes(20);
    EXPECT_EQ(get_total_subscriber_list(), 1);
}

TEST_F(VideoService, ListOfFiftyRefusesTheNextAndDeleteAllEmptiesIt)
{
    // Every address is different, as a repeated one would be a renewal and would not raise the
    // count.
    for (int i = 0; i < SUBSCRIBER_LIST_MAX; ++i) ASSERT_EQ(activate_subscriber_list(0x0A0A0A00 + i, 30), i + 1);
    EXPECT_EQ(activate_subscriber_list(0x0B0B0B0B, 30), -1);
    // Returns the number left. Deleting the same address again changes nothing and returns the
    // same 49.
    EXPECT_EQ(deactivate_subscriber_list(0x0A0A0A05), 49);
    EXPECT_EQ(deactivate_subscriber_list(0x0A0A0A05), 49);
    delete_all_userlist();
    EXPECT_EQ(get_total_subscriber_list(), 0);
    // One stop and one notice for the whole list, not one for each of the 49 entries.
    EXPECT_EQ(stream_events, std::vector<uint32_t>{0});
    EXPECT_EQ(Notices(), Bytes{107});
    // an empty list: nothing, no notice
    delete_all_userlist();
    EXPECT_TRUE(Notices().empty());
}

TEST_F(VideoService, RtpPseudoSubscriberSetsTheFlagBeforeTheStream)
{
    ASSERT_EQ(Api_RtpVideo_VideoServer_Start(0, 120), 0);
    EXPECT_EQ(JudgeIsRtpVideo(), 1);
    EXPECT_EQ(stream_events.size(), 1u);
    // Stopping removes the entry and clears the flag at once, without waiting for a pass.
    EXPECT_EQ(Api_RtpVideo_VideoServer_Stop(), 0);
    EXPECT_EQ(JudgeIsRtpVideo(), 0);
    EXPECT_EQ(get_total_subscriber_list(), 0);
    // The pseudo subscriber causes the same pair of notices as a real one.
    EXPECT_EQ(Notices(), (Bytes{106, 107}));
}

TEST_F(VideoService, ServingIsRefusedWhileTheClientIsOn)
{
    ASSERT_EQ(api_video_c_service_turn_on(ip_video_kelpdrome, 0, 0, 30), 0);
    // The service refuses because the client is on, and the refusal must leave nothing behind: no
    // entry in the list and no stream started.
    EXPECT_EQ(Api_LocalMemo_VideoServer_Start(1, 12), -1);
    EXPECT_EQ(get_total_subscriber_list(), 0);
    EXPECT_TRUE(stream_events.empty());
}

}  // namespace
