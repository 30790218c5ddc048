// ctest: tsan
// Video subscriptions over real UDP: the unit's client and server instances in one network
// namespace, peer stations in others playing a viewer (28000 <- 28001), a camera unit and a
// proxy (28001 <- 28000). The stream's start and stop are recorded in place of the capture
// controller; the subscriber list runs on passes called by the tests.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_V4L.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_h264e.h"
#include "app/video_service/ip_camera_control/ip_camera_control.h"
#include "app/video_service/ip_camera_control/video_capture_controller.h"
#include "app/video_service/ip_camera_control/subscriber_list.h"
#include "app/video_service/ip_camera_control/video_multicast_server.h"
#include "app/video_service/ip_video_control/ip_video_control.h"
#include "app/video_service/ip_video_control/video_multicast_client.h"
#include "app/video_service/ip_video_control/video_process.h"
#include "app/video_service/ip_video_cs_control.h"
#include "app/video_service/video_multicast_msg.h"
#include "board/dev_layer.h"
#include "board/pc_fb.h"
#include "board/unit_path.h"
#include "coproc_sim/coproc_sim.h"
#include "peer_station/peer_station.h"
#include "peer_station/peer_video.h"
#include "support/frame_code.h"
#include "support/h264_clip.h"
#include "support/jpeg_judge.h"
#include "support/netns.h"
#include "support/screen_png.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

std::mutex events_lock;
std::vector<uint32_t> stream_events;  // group of a start, 0 for a stop
int RecordStart(uint32_t group, uint16_t)
{
    std::lock_guard<std::mutex> g(events_lock);
    stream_events.push_back(group);
    return 0;
}
int RecordStop()
{
    std::lock_guard<std::mutex> g(events_lock);
    stream_events.push_back(0);
    return 0;
}
std::vector<uint32_t> StreamEvents()
{
    std::lock_guard<std::mutex> g(events_lock);
    return stream_events;
}

Bytes Le32s(std::initializer_list<uint32_t> words)
{
    Bytes b;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (8 * i)));
    return b;
}

uint32_t Group()
{
    in_addr g{};
    inet_pton(AF_INET, "224.0.2.1", &g);
    return g.s_addr;
}

// a SUBSCRIBE_RSP payload: result, time, port, address
Bytes Answer(uint32_t result, uint32_t time, uint16_t port, uint32_t ip)
{
    Bytes b = Le32s({result, time});
    b.push_back(uint8_t(port));
    b.push_back(uint8_t(port >> 8));
    b.push_back(0);
    b.push_back(0);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&ip);
    b.insert(b.end(), p, p + 4);
    return b;
}

PeerMatch DataCmd(uint16_t cmd)
{
    return [cmd](const PeerPacket& p) { return p.framed && p.type == UDP_PACK_TYPE_DATA && !p.IsAck() && p.cmd == cmd; };
}

class VideoSubscription : public testing::Test {
protected:
    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        UnitPath_Reload();
        DevLayer_ResetForTest();
        Variant_Select(ProgramKind::Station);
        TaskTable_ResetForTest();
        ASSERT_EQ(TaskTable_CreateQueues(), 0);
        VideoService_ResetForTest();
        IpVideoClient_ResetForTest();
        IpCameraServer_ResetForTest();
        SubscriberList_ManualPassesForTest(true);
        VideoMulticastServer_SetPauseForTest(0);
        VideoMulticastServer_SetStreamForTest(RecordStart, RecordStop);
        enable_video_server();
        {
            std::lock_guard<std::mutex> g(events_lock);
            stream_events.clear();
        }
        lan = std::make_unique<NetLan>(3);
        lan->RunIn(0, [] {
            ip_video_control_init();
            ip_camera_control_init();
        });
        viewer = std::make_unique<PeerStation>(PeerStationConfig{.listen_port = 28000, .send_port = 28001});
        camera = std::make_unique<PeerStation>(PeerStationConfig{.listen_port = 28001, .send_port = 28000});
        proxy = std::make_unique<PeerStation>(PeerStationConfig{.listen_port = 28001, .send_port = 28000});
        int rc[3] = {-1, -1, -1};
        lan->RunIn(1, [&] {
            rc[0] = viewer->Start();
            rc[1] = camera->Start();
        });
        lan->RunIn(2, [&] { rc[2] = proxy->Start(); });
        ASSERT_EQ(rc[0] | rc[1] | rc[2], 0);
    }
    void TearDown() override
    {
        viewer.reset();
        camera.reset();
        proxy.reset();
        VideoMulticastClient_ResetForTest();
        VideoMulticastServer_ResetForTest();
        SubscriberList_ManualPassesForTest(false);
        VideoProcess_ResetForTest();
        DebugSbu_ResetForTest();
        VdpUart_ResetForTest();
        lan.reset();
        VideoService_ResetForTest();
        TaskTable_ResetForTest();
        DevLayer_ResetForTest();
    }
    uint32_t Unit() const { return lan->IpNet(0); }
    uint32_t Peer1() const { return lan->IpNet(1); }
    uint32_t Peer2() const { return lan->IpNet(2); }

    // notices the control task got, until none came for ms; the first one is waited for up to
    // first_ms (ms when not given)
    static Bytes Notices(int ms = 50, int first_ms = -1)
    {
        Bytes types;
        uint8_t* m = nullptr;
        int n;
        while ((n = pop_vdp_common_queue(task_control.p_msg_buf, &m, types.empty() && first_ms >= 0 ? first_ms : ms)) > 0) {
            types.push_back(n == 4 && m[0] == 10 && m[1] == 10 ? m[2] : 0xFF);
            purge_vdp_common_queue(task_control.p_msg_buf);
        }
        return types;
    }
    // waits until the server analyser has taken what it was sent (its record settled)
    static bool WaitServerIdle() { return WaitUntil([] { return VideoMulticastServer_State() == VD_SERVER_IDLE; }, 10000); }

    UnitRoot_Fixture root;
    std::unique_ptr<NetLan> lan;
    std::unique_ptr<PeerStation> viewer, camera, proxy;
};

// ---- the unit as the camera server ----

TEST_F(VideoSubscription, ServerHandshakeStartsAndEndsTheStream)
{
    TraceCapture traces;
    const uint16_t port = VideoServerPortOf(GetSysVerInfo_IP_NODE_ID());
    ASSERT_EQ(viewer->SendData(Unit(), SUBSCRIBE_REQ, Le32s({0, 30, 3})), 0);
    PeerPacket rsp;
    ASSERT_TRUE(viewer->WaitFor(DataCmd(SUBSCRIBE_RSP), 5000, &rsp));
    EXPECT_EQ(rsp.payload, Answer(1, 30, port, Group()));
    ASSERT_TRUE(WaitUntil([] { return get_total_subscriber_list() == 1; }, 5000));
    EXPECT_EQ(StreamEvents(), std::vector<uint32_t>{Group()});
    EXPECT_EQ(Notices(), Bytes{106});
    EXPECT_EQ(api_get_video_cs_service_state(), VIDEO_CS_SERVER);
    EXPECT_EQ(api_get_video_s_service_dev_id(), 3);
    EXPECT_TRUE(WaitUntil([&] { return traces.Contains(",03) OK"); }, 2000));

    const size_t mark = viewer->Mark();
    ASSERT_EQ(viewer->SendData(Unit(), DESUBSCRIBE_REQ, Le32s({0, 0, 0})), 0);
    ASSERT_TRUE(viewer->WaitFor(DataCmd(DESUBSCRIBE_RSP), 5000, &rsp, mark));
    EXPECT_EQ(rsp.payload, Le32s({1}));
    ASSERT_TRUE(WaitUntil([] { return StreamEvents().size() == 2; }, 5000));
    EXPECT_EQ(StreamEvents().back(), 0u);
    EXPECT_EQ(Notices(), Bytes{107});
    EXPECT_EQ(get_total_subscriber_list(), 0);
    EXPECT_EQ(api_get_video_cs_service_state(), VIDEO_CS_IDLE);
}

// with the real capture: the viewer decodes the fragments sent to the group it was given
TEST_F(VideoSubscription, SubscribedViewerReceivesTheCamerasFrames)
{
    V4l_ResetForTest();
    H264Enc_ResetForTest();
    VideoMulticastServer_SetStreamForTest(nullptr, nullptr);
    VideoMulticastServer_SetPauseForTest(VD_SERVER_STREAM_PAUSE_MS);
    lan->RunIn(0, [] { zaf_VideoCaptureController(); });
    const uint16_t port = VideoServerPortOf(GetSysVerInfo_IP_NODE_ID());
    PeerVideoReceiver video;
    int rc = -1;
    lan->RunIn(1, [&] { rc = video.Start("224.0.2.1", port); });
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(viewer->SendData(Unit(), SUBSCRIBE_REQ, Le32s({0, 30, 1})), 0);
    EXPECT_TRUE(video.WaitFrames(3, 30000)) << video.FrameCount();
    ASSERT_TRUE(WaitUntil([] { return get_total_subscriber_list() == 1; }, 5000));
    ASSERT_EQ(viewer->SendData(Unit(), DESUBSCRIBE_REQ, Le32s({0, 0, 0})), 0);
    EXPECT_TRUE(WaitUntil([] { return GetCaptureState() == CAPUTRE_IDLE && get_total_subscriber_list() == 0; }, 20000));
    video.Stop();
    VideoCaptureController_ResetForTest();
}

TEST_F(VideoSubscription, ServerRefusesWhileShowingVideoAndUndoesAnAnswerNobodyTook)
{
    ASSERT_EQ(api_video_c_service_turn_on(ip_video_kelpdrome, 0, 0, 30), 0);
    Notices();
    ASSERT_EQ(viewer->SendData(Unit(), SUBSCRIBE_REQ, Le32s({0, 30, 3})), 0);
    PeerPacket rsp;
    ASSERT_TRUE(viewer->WaitFor(DataCmd(SUBSCRIBE_RSP), 5000, &rsp));
    EXPECT_EQ(rsp.payload, Answer(2, 30, 0, 0));
    api_video_c_service_turn_off();
    Notices();

    // the answer is never acknowledged: ERR0, no stream, and the grant is undone
    TraceCapture traces;
    const size_t mark = viewer->Mark();
    viewer->SetAutoAck(false);
    ASSERT_EQ(viewer->SendData(Unit(), SUBSCRIBE_REQ, Le32s({0, 30, 3})), 0);
    ASSERT_TRUE(viewer->WaitFor(DataCmd(SUBSCRIBE_RSP), 5000, nullptr, mark));
    ASSERT_TRUE(WaitUntil([&] { return traces.Contains(",03) ERR0"); }, 10000));
    EXPECT_EQ(Notices(200), (Bytes{106, 107}));
    EXPECT_TRUE(StreamEvents().empty());
    EXPECT_EQ(get_total_subscriber_list(), 0);
    EXPECT_EQ(api_get_video_cs_service_state(), VIDEO_CS_IDLE);
}

TEST_F(VideoSubscription, ExpiryCancelsTheViewerAndALateAnswerStopsNothingTwice)
{
    viewer->SetAnswer(CANCEL_REQ, Le32s({1, 0, 0}));
    ASSERT_EQ(viewer->SendData(Unit(), SUBSCRIBE_REQ, Le32s({0, 0, 2})), 0);
    ASSERT_TRUE(WaitUntil([] { return get_total_subscriber_list() == 1; }, 5000));
    Notices();
    server_userlist_monitor_pass();  // the cancel is answered within it
    PeerPacket cancel;
    ASSERT_TRUE(viewer->WaitFor(DataCmd(CANCEL_REQ), 100, &cancel));
    EXPECT_EQ(cancel.payload, Le32s({0}));
    EXPECT_EQ(get_total_subscriber_list(), 0);
    // the analyser's removal of the answered entry comes after the pass: nothing to stop
    ASSERT_TRUE(WaitServerIdle());
    EXPECT_EQ(Notices(300), Bytes{107});
    EXPECT_EQ(StreamEvents(), (std::vector<uint32_t>{Group(), 0}));
}

TEST_F(VideoSubscription, StoppingTheMemoCancelsRemoteViewersToo)
{
    viewer->SetAnswer(CANCEL_REQ, Le32s({1, 0, 0}));
    ASSERT_EQ(Api_LocalMemo_VideoServer_Start(2, 12), 0);
    ASSERT_EQ(viewer->SendData(Unit(), SUBSCRIBE_REQ, Le32s({0, 30, 2})), 0);
    ASSERT_TRUE(WaitUntil([] { return get_total_subscriber_list() == 2; }, 5000));
    EXPECT_EQ(Notices(), Bytes{106});
    ASSERT_EQ(Api_LocalMemo_VideoServer_Stop(), 0);
    EXPECT_EQ(viewer->Count(DataCmd(CANCEL_REQ)), 1);
    EXPECT_EQ(get_total_subscriber_list(), 0);
    ASSERT_TRUE(WaitServerIdle());
    EXPECT_EQ(Notices(300), Bytes{107});
    EXPECT_EQ(StreamEvents().back(), 0u);
}

// ---- the unit as the viewer ----

TEST_F(VideoSubscription, ClientOutcomes)
{
    struct Row {
        const char* name;
        Bytes answer;      // empty: none
        int withhold;      // acknowledgements the camera withholds
        int result;
        int min_ms, max_ms;
        int state;
    };
    const uint16_t port = 28150;
    const Row rows[] = {
        {"refused", Answer(2, 30, 0, 0), 0, VD_CLIENT_MSG_REQ_UNALLOW, 0, 2000, VD_CLIENT_IDLE},
        {"proxy", Answer(3, 30, 0, Peer2()), 0, VD_CLIENT_MSG_REQ_TO_PROXY, 0, 2000, VD_CLIENT_IDLE},
        {"no acknowledgement", {}, 2, VD_CLIENT_MSG_REQ_TIMEOUT, 1900, 3500, VD_CLIENT_IDLE},
        {"no answer", {}, 0, VD_CLIENT_MSG_REQ_NO_RSP, 4900, 6500, VD_CLIENT_IDLE},
        {"ok", Answer(1, 30, port, Group()), 0, VD_CLIENT_MSG_REQ_OK, 0, 2000, VD_CLIENT_ACTIVE},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        camera->ClearAnswers();
        if (!r.answer.empty()) camera->SetAnswer(SUBSCRIBE_REQ, r.answer);
        camera->WithholdAcks(r.withhold);
        const auto t0 = Clock::now();
        const int rc = api_one_video_client_subscribe_req(Peer1(), 2, 30);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        EXPECT_EQ(rc, r.result);
        EXPECT_GE(ms, r.min_ms);
        EXPECT_LE(ms, r.max_ms);
        const VideoClientView v = VideoMulticastClient_View();
        EXPECT_EQ(v.state, r.state);
        if (r.result == VD_CLIENT_MSG_REQ_TO_PROXY) {
            EXPECT_EQ(api_cur_video_server_proxy_ip(), Peer2());
        }
        camera->WithholdAcks(0);
    }
    const VideoClientView v = VideoMulticastClient_View();
    EXPECT_EQ(v.vd_multicast_ip, Group());
    EXPECT_EQ(v.vd_multicast_port, port);
    EXPECT_EQ(api_cur_video_server_proxy_ip(), 0u);
    EXPECT_TRUE(WaitUntil([] { return GetVideoDisplayState() == VIDEO_DISPLAY_RUN; }, 20000));

    // busy: nothing goes out
    const int asked = camera->Count(DataCmd(SUBSCRIBE_REQ));
    EXPECT_EQ(api_one_video_client_subscribe_req(Peer1(), 2, 30), VD_CLIENT_MSG_REQ_BUSY);
    EXPECT_EQ(camera->Count(DataCmd(SUBSCRIBE_REQ)), asked);

    camera->SetAnswer(DESUBSCRIBE_REQ, Le32s({1}));
    EXPECT_EQ(api_one_video_client_desubscribe_req(Peer1()), VD_CLIENT_MSG_CLOSE_OK);
    EXPECT_EQ(VideoMulticastClient_View().state, VD_CLIENT_IDLE);
    EXPECT_NE(GetVideoDisplayState(), VIDEO_DISPLAY_RUN);
    EXPECT_EQ(api_one_video_client_desubscribe_req(Peer1()), VD_CLIENT_MSG_REQ_NONE);
}

// the granted group on the screen: the camera peer's frame numbers rise in the screen picture
TEST_F(VideoSubscription, ClientShowsTheGrantedStream)
{
    const H264Clip clip = H264Clip_Encode(640, 480, 80);
    ASSERT_EQ(clip.units.size(), 80u);
    camera->SetAnswer(SUBSCRIBE_REQ, Answer(1, 30, 28150, Group()));
    ASSERT_EQ(api_one_video_client_subscribe_req(Peer1(), 2, 30), VD_CLIENT_MSG_REQ_OK);
    ASSERT_TRUE(WaitUntil([] { return GetVideoDisplayState() == VIDEO_DISPLAY_RUN; }, 20000));
    // the camera peer streams the clip over and over, half a second at a time, until the screen
    // has shown it moving: the screen is written at most every 250 ms, and a loaded machine may
    // show only a few of a single pass's pictures
    std::atomic<bool> done{false};
    std::thread sender = lan->Spawn(1, [&] {
        PeerVideoSender tx;
        if (tx.Open() != 0) return;
        constexpr size_t kSlice = 10;
        for (size_t at = 0; !done; at = (at + kSlice) % clip.units.size()) {
            const auto from = clip.units.begin() + long(at);
            tx.SendUnits(Group(), 28150, {from, from + long(std::min(kSlice, clip.units.size() - at))}, 20);
        }
    });
    std::vector<int> numbers;
    std::vector<uint8_t> last;
    const bool rising = WaitUntil(
        [&] {
            std::vector<uint8_t> rgb;
            int w = 0, h = 0;
            if (!ScreenPng_Read(root.Path(PcFb_ScreenPath()), &rgb, &w, &h) || rgb == last || w != 640) return false;
            last = rgb;
            std::vector<uint8_t> y = ScreenPng_Luma(rgb);
            const int n = FrameCode_Read(y.data(), w, h);
            // the next pass of the clip numbers its frames from 0 again
            if (n >= 0 && !numbers.empty() && n < numbers.back()) numbers.clear();
            if (n >= 0 && (numbers.empty() || n > numbers.back())) numbers.push_back(n);
            return numbers.size() >= 3;
        },
        30000);
    done = true;
    sender.join();
    EXPECT_TRUE(rising) << numbers.size() << " frame numbers read";
    camera->SetAnswer(DESUBSCRIBE_REQ, Le32s({1}));
    EXPECT_EQ(api_one_video_client_desubscribe_req(Peer1()), VD_CLIENT_MSG_CLOSE_OK);
}

TEST_F(VideoSubscription, ClientIgnoresAnswersFromOthersAndWithAStaleId)
{
    std::thread forger([&] {
        PeerPacket req;
        if (!camera->WaitFor(DataCmd(SUBSCRIBE_REQ), 5000, &req)) return;
        const Bytes ok = Answer(1, 30, 28150, Group());
        proxy->SendPacket(Unit(), UDP_PACK_TYPE_DATA, SUBSCRIBE_RSP, req.id, ok);
        camera->SendPacket(Unit(), UDP_PACK_TYPE_DATA, SUBSCRIBE_RSP, uint16_t(req.id + 1), ok);
    });
    EXPECT_EQ(api_one_video_client_subscribe_req(Peer1(), 2, 30), VD_CLIENT_MSG_REQ_NO_RSP);
    forger.join();
    EXPECT_EQ(VideoMulticastClient_View().state, VD_CLIENT_IDLE);
    EXPECT_EQ(VideoMulticastClient_View().vd_multicast_ip, 0u);
}

// Answers and cancels that nobody asked for, and subscribes too short to read, by the hundred:
// each kind writes one line a second at most, and the next line tells how many were held back.
TEST_F(VideoSubscription, StrayPacketsWriteALineASecondWithTheCountHeldBack)
{
    constexpr int kStray = 100;
    const Bytes ok = Answer(1, 30, 28150, Group());
    auto count = [](const TraceCapture& t, const char* text) {
        int n = 0;
        for (const auto& l : t.Lines()) n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    };
    // acknowledged once queued (a full queue takes it on a later try); one handler thread takes
    // them in order
    auto send = [&](PeerStation& from, uint16_t cmd, const Bytes& payload) {
        return WaitUntil([&] { return from.SendData(Unit(), cmd, payload, 500) == 0; }, 20000);
    };
    TraceCapture traces;
    for (int i = 0; i < kStray; i++) {
        ASSERT_TRUE(send(*proxy, SUBSCRIBE_RSP, ok));
        ASSERT_TRUE(send(*proxy, DESUBSCRIBE_RSP, Le32s({1})));
        ASSERT_TRUE(send(*proxy, CANCEL_REQ, Le32s({0})));
        ASSERT_TRUE(send(*viewer, SUBSCRIBE_REQ, {0, 0}));
    }
    // a subscription of the unit's own behind them: they have all been judged when it ends
    camera->SetAnswer(SUBSCRIBE_REQ, Answer(2, 30, 0, 0));
    camera->SetAnswer(DESUBSCRIBE_REQ, Le32s({1}));
    EXPECT_EQ(api_one_video_client_subscribe_req(Peer1(), 2, 30), VD_CLIENT_MSG_REQ_UNALLOW);
    ASSERT_TRUE(WaitUntil([&] { return traces.Contains("subscribe of 2 bytes"); }, 5000));
    // the client's packets that are not its own share one kind; a loaded machine may take more
    // than a second for them
    const int foreign = count(traces, "not for the request in flight") + count(traces, "not the server asked");
    EXPECT_GE(foreign, 1);
    EXPECT_LE(foreign, 5);
    EXPECT_LE(count(traces, "subscribe of 2 bytes"), 5);
    // the burst over, the next stray one says what was held back
    std::this_thread::sleep_for(std::chrono::milliseconds(TRACE_BURST_GAP_MS + 100));
    ASSERT_TRUE(send(*proxy, DESUBSCRIBE_RSP, Le32s({1})));
    ASSERT_TRUE(WaitUntil([&] { return traces.Contains("more like it not shown"); }, 5000));
}

TEST_F(VideoSubscription, ServiceFollowsAProxyAndSwitchesServers)
{
    camera->SetAnswer(SUBSCRIBE_REQ, Answer(3, 30, 0, Peer2()));
    proxy->SetAnswer(SUBSCRIBE_REQ, Answer(1, 30, 28150, Group()));
    proxy->SetAnswer(DESUBSCRIBE_REQ, Le32s({1}));
    ASSERT_EQ(api_video_c_service_turn_on(ip_video_multicast, Peer1(), 2, 30), 0);
    EXPECT_EQ(IpVideoClient_View().server_ip, Peer2());
    EXPECT_EQ(Notices(), Bytes{110});
    EXPECT_EQ(api_get_video_cs_service_state(), VIDEO_CS_CLIENT);

    // the server shown already: nothing goes out
    const int asked = proxy->Count(DataCmd(SUBSCRIBE_REQ));
    ASSERT_EQ(api_video_client_turn_on(ip_video_multicast, Peer2(), 2, 30), 0);
    EXPECT_EQ(proxy->Count(DataCmd(SUBSCRIBE_REQ)), asked);

    // another server: the old one is left first
    camera->SetAnswer(SUBSCRIBE_REQ, Answer(1, 30, 28151, Group()));
    const size_t mark = camera->Mark();
    ASSERT_EQ(api_video_client_turn_on(ip_video_multicast, Peer1(), 2, 30), 0);
    PeerPacket desub, sub;
    ASSERT_TRUE(proxy->WaitFor(DataCmd(DESUBSCRIBE_REQ), 100, &desub));
    ASSERT_TRUE(camera->WaitFor(DataCmd(SUBSCRIBE_REQ), 100, &sub, mark));
    EXPECT_LT(desub.at_ms, sub.at_ms);
    EXPECT_EQ(IpVideoClient_View().server_ip, Peer1());
}

TEST_F(VideoSubscription, CancelFromTheServerEndsTheClientAndOthersAreDropped)
{
    camera->SetAnswer(SUBSCRIBE_REQ, Answer(1, 30, 28150, Group()));
    ASSERT_EQ(api_video_c_service_turn_on(ip_video_multicast, Peer1(), 2, 30), 0);
    // the display has opened its devices, for the cancel to stop
    ASSERT_TRUE(WaitUntil([] { return GetVideoDisplayState() == VIDEO_DISPLAY_RUN; }, 20000));
    Notices();
    // from someone else: dropped
    ASSERT_EQ(proxy->SendData(Unit(), CANCEL_REQ, Le32s({0})), 0);
    EXPECT_FALSE(proxy->WaitFor(DataCmd(CANCEL_RSP), 300));
    EXPECT_EQ(VideoMulticastClient_View().state, VD_CLIENT_ACTIVE);

    uint16_t id = 0;
    ASSERT_EQ(camera->SendData(Unit(), CANCEL_REQ, Le32s({0}), 2000, &id), 0);
    PeerPacket rsp;
    ASSERT_TRUE(camera->WaitFor(DataCmd(CANCEL_RSP), 5000, &rsp));
    EXPECT_EQ(rsp.id, id);
    EXPECT_EQ(rsp.payload, Le32s({1, 0, 0}));
    // the notice comes once the display has stopped, which takes what it takes on a loaded
    // machine; then no other follows
    EXPECT_EQ(Notices(300, 20000), Bytes{112});
    EXPECT_EQ(api_get_video_cs_service_state(), VIDEO_CS_IDLE);
    EXPECT_EQ(VideoMulticastClient_View().state, VD_CLIENT_IDLE);
    EXPECT_EQ(IpVideoClient_View().type, ip_video_none);
}

// the co-processor's debug command 4 (over the serial link, to the debug task) ends the
// client: the camera is left, and the screen no longer shows its stream
TEST_F(VideoSubscription, DebugCommandFourEndsTheClient)
{
    camera->SetAnswer(SUBSCRIBE_REQ, Answer(1, 30, 28150, Group()));
    camera->SetAnswer(DESUBSCRIBE_REQ, Le32s({1}));
    ASSERT_EQ(api_video_c_service_turn_on(ip_video_multicast, Peer1(), 2, 30), 0);
    ASSERT_TRUE(WaitUntil([] { return GetVideoDisplayState() == VIDEO_DISPLAY_RUN; }, 20000));
    EXPECT_EQ(Notices(), Bytes{110});

    DebugSbu_ResetForTest();
    ASSERT_EQ(VdpUart_CreateSendQueue(), 0);
    const std::unique_ptr<coproc_sim::CoprocSim> sim = UnitRuntime_OpenSerial(root);
    ASSERT_TRUE(sim);
    ASSERT_EQ(zaf_TaskInit_debug_sbu(), 0);
    const size_t mark = camera->Mark();
    ASSERT_TRUE(sim->SendDebugCommand(4, 0));
    EXPECT_TRUE(camera->WaitFor(DataCmd(DESUBSCRIBE_REQ), 5000, nullptr, mark));
    EXPECT_TRUE(WaitUntil([] { return VideoMulticastClient_View().state == VD_CLIENT_IDLE; }, 5000));
    EXPECT_EQ(Notices(1000), Bytes{111});
    EXPECT_EQ(api_get_video_cs_service_state(), VIDEO_CS_IDLE);
    EXPECT_EQ(IpVideoClient_View().type, ip_video_none);
    EXPECT_NE(GetVideoDisplayState(), VIDEO_DISPLAY_RUN);
    EXPECT_TRUE(WaitUntil([&] { return sim->DebugAnswers().size() == 1; }));
    DebugSbu_ResetForTest();
    VdpUart_ResetForTest();
}

TEST_F(VideoSubscription, StillPictureShownAndStoppedAndMissingFails)
{
    // the unit root holds the picture; the screen shows it, not the background
    const JudgedJpeg inner = Judge_DecodeJpegFile(root.Path(VIDEO_INNER_PLAY_JPG));
    const JudgedJpeg bg = Judge_DecodeJpegFile(root.Path("/mnt/nand1-2/res/background.jpg"));
    ASSERT_TRUE(inner.ok && bg.ok);
    ASSERT_EQ(api_video_c_service_turn_on(ip_video_file_play, Peer1(), 2, 30), 0);
    EXPECT_EQ(IpVideoClient_View().type, ip_video_file_play);
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::vector<uint8_t> rgb;
            int w = 0, h = 0;
            if (!ScreenPng_Read(root.Path(PcFb_ScreenPath()), &rgb, &w, &h) || rgb.size() != inner.px.size()) return false;
            return Judge_Psnr(rgb.data(), inner.px.data(), rgb.size()) >
                   Judge_Psnr(rgb.data(), bg.px.data(), rgb.size()) + 3;
        },
        10000));
    EXPECT_EQ(Notices(), Bytes{110});
    EXPECT_EQ(api_video_c_service_turn_off(), 0);
    EXPECT_EQ(IpVideoClient_View().type, ip_video_none);
    EXPECT_EQ(Notices(), Bytes{111});

    std::filesystem::remove(root.Path(VIDEO_INNER_PLAY_JPG));
    EXPECT_EQ(api_video_c_service_turn_on(ip_video_file_play, Peer1(), 2, 30), -1);
    EXPECT_EQ(api_get_video_cs_service_state(), VIDEO_CS_IDLE);
    EXPECT_TRUE(Notices().empty());
}

}  // namespace
