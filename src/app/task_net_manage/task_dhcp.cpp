/*
 * Runs the address task, which switches the unit between a static address and one obtained by a
 * helper process behind a Unix socket. Other threads post 4-byte messages to its queue, and the
 * handler there closes, waits for and reopens the helper. The helper's bytes arrive on the
 * socket's receive thread, which re-frames them and posts state updates to the same queue. A timer
 * callback compares the last stored state with the link and posts a refresh after a long loss.
 * LoadDHCP_Enable also runs on task 100's thread, so the switch, the helper state and the timer
 * flag in DHCP_Run are atomic.
 */
#include "app/task_net_manage/task_dhcp.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "app/task_io_server/task_io_server.h"
#include "app/task_net_manage/heartbeat_service.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_reply.h"
#include "app/task_survey/device_identity.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/unix_socket.h"
#include "os/os_timer.h"

namespace {

constexpr int PROP_DHCP_ENABLE = 58;
constexpr int DHCP_START_PAUSE_MS = 100;
constexpr uint8_t AUTOIP_ARG_BYTE = 10;
constexpr uint16_t AUTOIP_ARG_WORD = 300;

struct DHCP_Run_Stru {
    unix_socket_t socket;
    // Set once both socket calls have succeeded, so DHCP_ResetForTest takes down no link that was
    // not started.
    bool socket_started = false;
    // touched by tasks 21 and 100 and the timer thread
    std::atomic<int> dhcpState{0};
    std::atomic<int> IpActionType{0};
    int loss_count = 0;  // timer thread only
    OS_TIMER dhcpEanbleTimer{};
    // Stays false when no timer was free; the stop and retrigger calls outside the callback are
    // then skipped.
    std::atomic<bool> timer_registered{false};
    // the receive thread's own
    AutoIpFramer framer;
    // Connection generation the bytes held in framer belong to.
    uint32_t framer_gen = 0;
};
DHCP_Run_Stru DHCP_Run;

void Pause(int ms) { usleep(useconds_t(ms) * 1000); }

// The handler reads the type from byte 2 and the value from byte 3, so this layout and its minimum
// length of 4 belong together.
int Post(uint8_t type, uint8_t value)
{
    const uint8_t m[4] = {MSG_ID_DHCP, uint8_t(GetCurrentTaskId()), type, value};
    return API_PostTaskRequest(MSG_ID_DHCP, m, sizeof m) == 0 ? 0 : -1;
}

void SendHelper(uint8_t cmd)
{
    uint8_t req[AUTOIP_REQUEST_LEN];
    AutoIpRequest_Pack(cmd, req);
    if (!unix_socket_send_data(&DHCP_Run.socket, req, sizeof req))
        TRACE_E("address helper: request %d not queued", cmd);
}

// Blocks its thread for DHCP_HELPER_PAUSE_MS. The state is cleared first, so the watchdog does not
// act on a state from before the restart; it counts again once the helper reports state 2.
void Refresh()
{
    DHCP_Run.IpActionType.store(0);
    SendHelper(AUTOIP_CLOSE);
    Pause(DHCP_HELPER_PAUSE_MS);
    SendHelper(AUTOIP_OPEN);
    if (DHCP_Run.timer_registered.load()) OS_RetriggerTimer(&DHCP_Run.dhcpEanbleTimer);
}

}  // namespace

void AutoIpRequest_Pack(uint8_t cmd, uint8_t out[AUTOIP_REQUEST_LEN])
{
    // Clearing first leaves zeros after the four letters of "eth0" and in the bytes a close
    // request does not fill. The word goes out low byte first: 300 is 0x012C, so bytes 12 and 13
    // are 2C 01.
    memset(out, 0, AUTOIP_REQUEST_LEN);
    out[0] = cmd;
    if (cmd == AUTOIP_OPEN) memcpy(out + 1, "eth0", 4);
    out[11] = AUTOIP_ARG_BYTE;
    if (cmd == AUTOIP_OPEN) {
        out[12] = uint8_t(AUTOIP_ARG_WORD & 0xFF);
        out[13] = uint8_t(AUTOIP_ARG_WORD >> 8);
    }
}

void AutoIpFramer_Feed(AutoIpFramer* f, const uint8_t* bytes, int count, std::vector<uint8_t>* out)
{
    // The type is checked at the first byte of a message; the second byte may hold any value.
    // Bytes 03 02 03 give the pair {3, 2} and keep the last 03 until the next read brings its
    // value. After an unknown type the message boundary is lost, so the rest of that read is
    // dropped.
    for (int i = 0; i < count; i++) {
        if (f->have == 0) {
            const uint8_t t = bytes[i];
            if (t != S2C_AUTOIP_OPEN_RSP && t != S2C_AUTOIP_CLOSE_RSP && t != S2C_AUTOIP_STATE_UPDATE) {
                TRACE_E("address helper: unknown message type 0x%02x, %d bytes dropped", t, count - i);
                return;
            }
        }
        f->buf[f->have++] = bytes[i];
        if (f->have == AUTOIP_MESSAGE_LEN) {
            out->push_back(f->buf[0]);
            out->push_back(f->buf[1]);
            f->have = 0;
        }
    }
}

void autoip_client_socket_recv_data(const uint8_t* bytes, int count)
{
    DHCP_Run_Stru& r = DHCP_Run;
    const uint32_t gen = unix_socket_connection_gen(&r.socket);
    if (gen != r.framer_gen) {
        r.framer = AutoIpFramer{};  // a new connection starts afresh
        r.framer_gen = gen;
    }
    std::vector<uint8_t> msgs;
    AutoIpFramer_Feed(&r.framer, bytes, count, &msgs);
    for (size_t i = 0; i + 1 < msgs.size(); i += 2) {
        switch (msgs[i]) {
        case S2C_AUTOIP_OPEN_RSP:
            TRACE_PRINT("S2C_AUTOIP_OPEN_RSP : %d\n", msgs[i + 1]);
            break;
        case S2C_AUTOIP_CLOSE_RSP:
            TRACE_PRINT("S2C_AUTOIP_CLOSE_RSP : %d\n", msgs[i + 1]);
            break;
        // The framer lets three types through, so what remains here is a state update. It is
        // posted rather than stored, because task 21 also rebuilds the version record for it.
        default:
            TRACE_PRINT("S2C_AUTOIP_STATE_UPDATE : %d\n", msgs[i + 1]);
            if (Post(DHCP_MSG_HELPER_STATE, msgs[i + 1]) != 0) TRACE_E("address helper: state lost, queue full");
            break;
        }
    }
}

int DHCP_LinkWatchdog(int state, int link_up)
{
    // Down periods are counted while the helper is in the watched state, and the verdict falls
    // when the link returns. With a limit of 5, six down steps (about 12 s) make a refresh due and
    // five do not. Each step with the link up clears the count, so short losses do not add up.
    DHCP_Run_Stru& r = DHCP_Run;
    if (state != AUTOIP_STATE_WATCHED) {
        r.loss_count = 0;
        return 0;
    }
    if (!link_up) {
        r.loss_count++;
        return 0;
    }
    const bool due = r.loss_count > DHCP_LOSS_PERIODS;
    r.loss_count = 0;
    return due ? 1 : 0;
}

void dhcpEanbleTimerCallback(void)
{
    DHCP_Run_Stru& r = DHCP_Run;
    if (DHCP_LinkWatchdog(r.IpActionType.load(), NetLinkIsUp()) == 1) {
        TRACE_V("address task: the link is back after a loss, helper restarted");
        // Posted, not called: the refresh sleeps between close and open, which would hold up the
        // timer thread.
        API_DHCP_Refresh();
    }
    if (r.dhcpState.load() != 0) OS_RetriggerTimer(&r.dhcpEanbleTimer);
}

int API_DHCP_Refresh(void) { return Post(DHCP_MSG_REFRESH, 0); }

int API_DHCP_SaveEnable(int on) { return Post(DHCP_MSG_SAVE_ENABLE, on ? 1 : 0); }

int DHCP_State(void) { return DHCP_Run.dhcpState.load(); }

int DHCP_IpActionType(void) { return DHCP_Run.IpActionType.load(); }

void LoadDHCP_Enable(void)
{
    DHCP_Run_Stru& r = DHCP_Run;
    uint8_t v = 0;
    const int rc = API_io_server_read_local(GetCurrentTaskId(), PROP_DHCP_ENABLE, &v);
    if (rc != 0) TRACE_E("LoadDHCP_Enable: property %d not read (%d)", PROP_DHCP_ENABLE, rc);
    r.dhcpState.store(v ? 1 : 0);
    if (v) {
        API_DHCP_Refresh();
        return;
    }
    // The timer is stopped and the helper closed before the script sets the static address, so the
    // two do not both manage eth0. The record is rebuilt last because it copies the interface's
    // values as they are at that moment.
    if (r.timer_registered.load()) OS_StopTimer(&r.dhcpEanbleTimer);
    SendHelper(AUTOIP_CLOSE);
    Pause(DHCP_HELPER_PAUSE_MS);
    ResetNetWork();
    SysVerInfoInit(0);
}

void vdp_DHCP_mesg_data_process(uint8_t* msg, int len)
{
    if (!msg || len < 4) {
        TRACE_E("address task: message of %d bytes dropped", len);
        return;
    }
    switch (msg[2]) {
    case DHCP_MSG_REFRESH:
    case DHCP_MSG_REFRESH_TOO:
        Refresh();
        break;
    case DHCP_MSG_SAVE_ENABLE: {
        const uint8_t v = msg[3] ? 1 : 0;
        // The property is read back by LoadDHCP_Enable even after a failed write, so the switch
        // follows what the parameter server holds and not what was asked for.
        const int rc = API_io_server_write_local(MSG_ID_DHCP, PROP_DHCP_ENABLE, &v);
        if (rc != 0) TRACE_E("address task: property %d not written (%d)", PROP_DHCP_ENABLE, rc);
        LoadDHCP_Enable();
        break;
    }
    case DHCP_MSG_HELPER_STATE:
        DHCP_Run.IpActionType.store(msg[3]);
        // A new helper state can mean a new address, so the record is read from the interface
        // again; flag 0 leaves properties 2 and 5 alone.
        SysVerInfoInit(0);
        break;
    default:
        TRACE_V("address task: message type %d not served", msg[2]);
        break;
    }
}

void* vdp_DHCP_task(void* arg)
{
    vdp_task_t* task = static_cast<vdp_task_t*>(arg);
    DHCP_Run_Stru& r = DHCP_Run;
    if (init_unix_socket(&r.socket, 0, AUTOIP_SOCKET_PATH, autoip_client_socket_recv_data) == 0 &&
        create_unix_socket_create(&r.socket) == 0) {
        r.socket_started = true;
    } else {
        // Without the link the task still goes on to serve its queue, so the static address path
        // keeps working.
        TRACE_E("address task: helper link %s not started", AUTOIP_SOCKET_PATH);
    }
    Pause(DHCP_START_PAUSE_MS);
    r.IpActionType.store(0);
    if (!r.timer_registered.load()) {
        if (OS_CreateTimer(&r.dhcpEanbleTimer, dhcpEanbleTimerCallback, DHCP_TIMER_TICKS) < 0)
            TRACE_E("address task: no timer free");
        else
            r.timer_registered.store(true);
    }
    vdp_task_serve(task);
    return nullptr;
}

int zaf_TaskInit_DHCP(void)
{
    TRACE_TAG("UDP", "vdp_DHCP_task starting............");
    return TaskTable_StartTask(&task_DHCP, vdp_DHCP_task, vdp_DHCP_mesg_data_process);
}

void DHCP_ResetForTest(void)
{
    const uint8_t wake[4] = {MSG_ID_DHCP, 0, 0xFF, 0};
    // The task is stopped before the socket and state are reset, since its handler uses both. Type
    // 0xFF in the wake message is none of the served types.
    vdp_task_stop(&task_DHCP, wake, sizeof wake);
    DHCP_Run_Stru& r = DHCP_Run;
    if (r.socket_started) deinit_unix_socket(&r.socket);
    r.socket_started = false;
    r.dhcpState.store(0);
    r.IpActionType.store(0);
    r.loss_count = 0;
    r.timer_registered.store(false);
    r.framer = AutoIpFramer{};
    r.framer_gen = 0;
}
