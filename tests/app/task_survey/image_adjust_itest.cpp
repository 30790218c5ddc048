// ctest: tsan
// The image adjust command 0x0010 from a PC tool over port 25000: the control task's row
// applies it through the image levels (the real parameter server over its property file) and
// sends the record back as 0x0090; the levels are read back from properties 54-56.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_io_server/io_property.h"
#include "app/task_io_server/io_table_fixture.h"
#include "app/task_io_server/task_io_server.h"
#include "app/task_survey/task_survey.h"
#include "app/task_table.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_adjust.h"
#include "app/video_service/ip_video_cs_control.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"
#include "os/os_timer.h"
#include "peer_station/peer_station.h"
#include "support/netns.h"
#include "support/task_runner.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Lays out the 16-byte record: direction at byte 0, type at 4, levels at 8 to 10 in the order
// contrast, brightness, colour, then pad at 11 and state at 12. Only the low byte of each number
// is written, so values must stay below 256.
Bytes Record(uint32_t dir, uint32_t type, Bytes levels, uint8_t pad = 0, uint32_t state = 0)
{
    Bytes b(16, 0);
    b[0] = uint8_t(dir);
    b[4] = uint8_t(type);
    for (size_t i = 0; i < 3 && i < levels.size(); ++i) b[8 + i] = levels[i];
    b[11] = pad;
    b[12] = uint8_t(state);
    return b;
}

// Acknowledgements are excluded, so waiting for a reply cannot end on the mere receipt of the
// command.
bool Reply(const PeerPacket& p) { return p.framed && p.type == UDP_PACK_TYPE_DATA && !p.IsAck() && p.cmd == 0x0090; }

class ImageAdjust : public testing::Test {
protected:
    void SetUp() override
    {
        // TearDown() still runs after a skip, with control and lan empty.
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        DebugSbu_ResetForTest();
        ASSERT_TRUE(UnitRuntime_Start());
        IoServer_ResetForTest();
        ImagePara_ResetForTest();
        VideoService_ResetForTest();
        enable_video_server();
        // contrast 3, brightness 4, colour 5
        const std::map<int, std::string> levels = {{54, "0x04"}, {55, "0x05"}, {56, "0x03"}};
        // Both tables get the same levels, so the starting values do not depend on which one is
        // read. They must be in place before the parameter server starts.
        root.WriteFile(IO_DATA_DEFAULT_TABLE, io_fixture::TableText(levels));
        root.WriteFile(IO_DATA_TABLE, io_fixture::TableText(levels));
        ASSERT_EQ(zaf_TaskInit_io_server(), 0);
        ASSERT_EQ(zaf_TaskInit_debug_sbu(), 0);
        lan = std::make_unique<NetLan>(2);
        // Host 0 plays the unit and host 1 the PC, so commands and replies really cross the
        // network between two namespaces.
        lan->RunIn(0, [] { init_k4_ipc_instance(); });
        // The result is carried out of the lambda because a failed ASSERT only leaves the function
        // it stands in.
        int rc = -1;
        lan->RunIn(1, [&] { rc = pc.Start(); });
        ASSERT_EQ(rc, 0);
        control = std::make_unique<TaskRunner>(&task_control);
        ASSERT_TRUE(control->ok());
    }
    void TearDown() override
    {
        // The runner, the peer and the IPC instance go before the network they use.
        control.reset();
        pc.Stop();
        K4Ipc_ResetForTest();
        lan.reset();
        IoServer_ResetForTest();
        DebugSbu_ResetForTest();
        ImagePara_ResetForTest();
        VideoService_ResetForTest();
        TaskTable_ResetForTest();
        OS_TimerResetForTest();
    }
    // sends the payload, runs the command the control task got through its filter; the reply
    // (nothing when none came)
    Bytes Adjust(const Bytes& payload)
    {
        // Taken before sending, so a reply to an earlier command cannot be mistaken for this
        // one's.
        const size_t mark = pc.Mark();
        EXPECT_EQ(pc.SendData(lan->IpNet(0), 0x0010, payload), 0);
        uint8_t* msg = nullptr;
        // The test takes the message from the control task's queue itself and then hands it to the
        // filter.
        const int len = pop_vdp_common_queue(task_control.p_msg_buf, &msg, 5000);
        EXPECT_GT(len, 0);
        // EXPECT_GT does not stop the function, so this return keeps an absent message from being
        // unpacked.
        if (len <= 0) return {};
        UDP_MSG_TYPE m{};
        EXPECT_EQ(UdpMsg_Unpack(msg, len, &m), 0);
        // Comes after unpacking, the last use of msg.
        purge_vdp_common_queue(task_control.p_msg_buf);
        control->Run([&] { UdpSurvey_Filter_Prcessing(m); });
        PeerPacket reply;
        if (!pc.WaitFor(Reply, 3000, &reply, mark)) return {};
        return reply.payload;
    }
    // properties 54, 55, 56
    std::vector<int> Stored()
    {
        // The order is brightness, colour, contrast, unlike the record: levels {7, 8, 1} in a
        // request read back here as {8, 1, 7}.
        std::vector<int> v;
        control->Run([&] {
            for (int id : {PROP_IMAGE_BRIGHTNESS, PROP_IMAGE_COLOR, PROP_IMAGE_CONTRAST}) {
                uint8_t b = 0xEE;
                // A failed read gives -1, which no stored byte can equal.
                v.push_back(API_io_server_read_local(MSG_ID_SURVEY, id, &b) == 0 ? b : -1);
            }
        });
        return v;
    }

    UnitRoot_Fixture root;
    std::unique_ptr<NetLan> lan;
    PeerStation pc;
    std::unique_ptr<TaskRunner> control;
};

TEST_F(ImageAdjust, StepsGetSetEchoAndRefusal)
{
    struct Row {
        const char* name;
        Bytes request;
        Bytes reply;
    };
    // The rows share one state and depend on their order: contrast goes from 3 to 2 and back to 3
    // before brightness is stepped. Steps and gets ignore the levels sent, so {9, 9, 9} comes back
    // as {3, 4, 5}. The set clears the state it was sent, 5, to 0. A get of brightness alone is
    // returned unchanged, pad included.
    const Row rows[] = {
        {"contrast down", Record(ADJ_DEC, ADJ_CONTRAST, {0, 0, 0}), Record(ADJ_DEC, ADJ_CONTRAST, {2, 4, 5})},
        {"contrast up", Record(ADJ_INC, ADJ_CONTRAST, {0, 0, 0}), Record(ADJ_INC, ADJ_CONTRAST, {3, 4, 5})},
        {"bright up", Record(ADJ_INC, ADJ_BRIGHT, {0, 0, 0}), Record(ADJ_INC, ADJ_BRIGHT, {3, 5, 5})},
        {"bright down", Record(ADJ_DEC, ADJ_BRIGHT, {0, 0, 0}), Record(ADJ_DEC, ADJ_BRIGHT, {3, 4, 5})},
        {"colour up", Record(ADJ_INC, ADJ_COLOR, {0, 0, 0}), Record(ADJ_INC, ADJ_COLOR, {3, 4, 6})},
        {"colour down", Record(ADJ_DEC, ADJ_COLOR, {0, 0, 0}), Record(ADJ_DEC, ADJ_COLOR, {3, 4, 5})},
        {"all get", Record(ADJ_GET, ADJ_ALL, {9, 9, 9}), Record(ADJ_GET, ADJ_ALL, {3, 4, 5})},
        {"all set", Record(ADJ_SET, ADJ_ALL, {7, 8, 1}, 0, 5), Record(ADJ_SET, ADJ_ALL, {7, 8, 1})},
        {"echoed", Record(ADJ_GET, ADJ_BRIGHT, {1, 2, 3}, 0xAB), Record(ADJ_GET, ADJ_BRIGHT, {1, 2, 3}, 0xAB)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(Adjust(r.request), r.reply);
    }
    // These are the levels of the set row; the echoed {1, 2, 3} was not stored.
    EXPECT_EQ(Stored(), (std::vector<int>{8, 1, 7}));

    // a unit showing video refuses: state 1, the levels as received, nothing stored
    ASSERT_EQ(api_video_c_service_turn_on(ip_video_kelpdrome, 0, 0, 30), 0);
    uint8_t* notice = nullptr;
    // Turning the video on queues a notice for the control task. Left there, it would be popped by
    // the next Adjust() in place of the command.
    ASSERT_EQ(pop_vdp_common_queue(task_control.p_msg_buf, &notice, 1000), 4);  // 110
    purge_vdp_common_queue(task_control.p_msg_buf);
    // The zeros differ from every stored level, so a set that was applied after all would show in
    // the read below.
    EXPECT_EQ(Adjust(Record(ADJ_SET, ADJ_ALL, {0, 0, 0})), Record(ADJ_SET, ADJ_ALL, {0, 0, 0}, 0, 1));
    EXPECT_EQ(Stored(), (std::vector<int>{8, 1, 7}));
}

TEST_F(ImageAdjust, ShortPayloadIsDropped)
{
    TraceCapture traces;
    Bytes shorter = Record(ADJ_SET, ADJ_ALL, {0, 0, 0});
    // Twelve bytes still hold all three levels but end just before the state, and the record is
    // dropped as a whole.
    shorter.resize(12);
    // Empty here means that no reply came within the wait; a command that never reached the queue
    // would already fail inside Adjust().
    EXPECT_TRUE(Adjust(shorter).empty());
    EXPECT_TRUE(traces.Contains("image adjust of 12 bytes"));
    EXPECT_EQ(Stored(), (std::vector<int>{4, 5, 3}));
}

}  // namespace
