/*
 * Polls the Ethernet link and the SIP registration, shows them on the network LED, and sends
 * heartbeats to the LAN and to the SIP agent that can end in a restart when nobody answers. The
 * poll timer posts a job to a small queue, whose thread runs the polling step and saves the two
 * status values; the heartbeat step, run on its own timer, reads them to decide whether the LAN
 * heartbeat is needed. Both init functions start that thread if it is not running, so their order
 * is free. The steps reach the unit through a HeartBeatEnv table, so they can be run with other
 * functions.
 */
#include "app/task_net_manage/heartbeat_service.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/obj_Led/obj_Led.h"
#include "app/sip/kelpdrome_if.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_net_manage/task_net_manage.h"
#include "app/trace.h"
#include "app/unit_settings.h"
#include "app/utility.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "app/zaf_udp_stack/device_search_package.h"
#include "app/zaf_udp_stack/zaf_udp_stack_device_update.h"
#include "board/shell_tool.h"
#include "board/unit_path.h"
#include "os/vdp_task.h"

namespace {

constexpr int SIP_REG_ERR_UNAUTHORIZED = 401;

struct NetStatus_Run_Stru {
    OS_TIMER poll_timer{};
    bool poll_registered = false;
    // The polling steps store 0 or 1 in both; they are atomic because the heartbeat timer and the
    // getters read them while the polling thread writes.
    std::atomic<int> nw_status_save{NW_STATUS_UNKNOWN};
    std::atomic<int> sip_status_save{NW_STATUS_UNKNOWN};
    int sip_off_timer = SIP_OFF_TIMER_START;  // the polling thread only
    std::atomic<bool> poll_in_flight{false};  // posted and not finished: the next one is not posted
    std::atomic<int> polls_done{0};
};
NetStatus_Run_Stru NetStatus_Run;

// The soft-timer thread only posts: what runs a board tool (the poll's "ifconfig", the
// restart's "reboot") or writes the counter file runs on this thread of the module, so a tool
// that hangs until its deadline holds up no timer. Its small queue serves nothing else.
enum NetStatusJob : uint8_t {
    NET_STATUS_JOB_NONE = 0,  // wakes the thread to end it
    NET_STATUS_JOB_POLL = 1,
    NET_STATUS_JOB_SAVE_COUNTER = 2,  // the reboot counter as it is now into its file
    NET_STATUS_JOB_RESTART = 3,
};
constexpr int NET_STATUS_QUEUE_BYTES = 128;

struct NetStatusTask_Run_Stru {
    std::mutex lock;  // start and stop
    Loop_vdp_common_buffer queue{};
    vdp_task_t task{};
    bool started = false;
};
NetStatusTask_Run_Stru NetStatusTask_Run;

struct IPHeartBeatRun_Stru {
    OS_TIMER timer{};
    bool registered = false;
    uint8_t flag = 0;       // 0 counting to this unit's turn, 1 waiting for a peer
    uint16_t count = 0;     // seconds since the cycle started
    uint16_t wait = 0;      // seconds since the heartbeat went out
    // Restarts asked for since a peer was last heard; the counter file carries the number over a
    // restart.
    int32_t reboot_times = 0;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
};
IPHeartBeatRun_Stru ipHeartBeatRun;

// Time counts the checks since the last agent heartbeat was due, Age the heartbeats sent since the
// last acknowledgement.
std::atomic<int> KelpdromeHeart_Time{0};
std::atomic<int> KelpdromeHeart_Age{0};

void NetLed(int pattern) { API_LedControl(LED_SBU_NORMAL, pattern, LED_NET, 0); }

int SendLanHeartBeat(const uint8_t* payload, int len)
{
    return api_udp_device_update_send_data(htonl(HEARTBEAT_GROUP), DEVICE_SEARCH_HEARTBEAT, payload, len);
}

// the counter file is rewritten whole: a temporary file renamed over it
void WriteRebootTimes(int times)
{
    const std::string path = UnitPath(HEARTBEAT_DATA_FILE);
    // Beside the real file, so both are on one file system and the rename replaces the old file in
    // one step.
    const std::string tmp = path + ".temp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) {
        TRACE_PRINT("open %s error.\n", HEARTBEAT_DATA_FILE);
        return;
    }
    fprintf(f, "%s%d\r\n", HEARTBEAT_DATA_KEY, times);
    // fflush hands the text to the kernel and fsync puts it on the disk. Both come before the
    // rename, or a restart soon after could leave the new name on an empty file.
    const bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
    fclose(f);
    // On failure the old counter file stays as it was.
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        TRACE_PRINT("open %s error.\n", HEARTBEAT_DATA_FILE);
        unlink(tmp.c_str());
    }
}

int ReadRebootTimes()
{
    std::ifstream in(UnitPath(HEARTBEAT_DATA_FILE));
    if (!in) return 0;
    std::stringstream s;
    s << in.rdbuf();
    return HeartBeat_ParseRebootTimes(s.str());
}

// 0 when registered, 1 when the server refused the registration with 401, and 2 for anything else,
// a lost link and a null sip_err included. The link is tested first, so a saved registration does
// not count while it is down.
int SipLinkStatusWith(int (*sip_err)(void))
{
    if (!NetLinkIsUp()) return 2;
    if (NetStatus_Run.sip_status_save.load() == 1) return 0;
    return sip_err && sip_err() == SIP_REG_ERR_UNAUTHORIZED ? 1 : 2;
}

// The job number travels in the message type byte. A refused job is logged and not tried again;
// the caller gets false and has to undo what it had prepared.
bool PostJob(NetStatusJob job)
{
    const uint8_t msg[VDP_MSG_HEAD_LEN] = {0, 0, job, 0};
    if (push_vdp_common_queue(&NetStatusTask_Run.queue, msg, sizeof msg) == 0) return true;
    TRACE_E("network status job %d lost: its queue is full or not made", int(job));
    return false;
}

// The message carries no number: the counter is read when the job runs, so of two saves in a row
// the later value wins.
void SaveRebootTimesLater() { PostJob(NET_STATUS_JOB_SAVE_COUNTER); }

void RestartLater() { PostJob(NET_STATUS_JOB_RESTART); }

void RunPoll()
{
    if (Variant().link_poll_sip)
        NetworkStatus_Polling_Step(&HEARTBEAT_UNIT_ENV);
    else
        NetworkStatus_LinkPolling_Step(&HEARTBEAT_UNIT_ENV);
    NetStatus_Run.polls_done++;
    // Cleared last, so the next poll is not posted before this one has finished with the countdown
    // and the LED.
    NetStatus_Run.poll_in_flight.store(false);
}

void NetStatusTask_Process(uint8_t* msg, int len)
{
    if (len < VDP_MSG_HEAD_LEN) return;
    switch (msg[2]) {
    case NET_STATUS_JOB_POLL:
        RunPoll();
        break;
    case NET_STATUS_JOB_SAVE_COUNTER: {
        pthread_mutex_lock(&ipHeartBeatRun.lock);
        // Copied under the lock and written after it is released: the file sync can be slow, and
        // the heartbeat timer and the receive threads wait on the same lock.
        const int times = ipHeartBeatRun.reboot_times;
        pthread_mutex_unlock(&ipHeartBeatRun.lock);
        WriteRebootTimes(times);
        break;
    }
    case NET_STATUS_JOB_RESTART:
        HeartBeatServiceDeviceReboot();
        break;
    default:
        break;
    }
}

void* NetStatusTask_Body(void* arg)
{
    pthread_setname_np(pthread_self(), "net_status");
    vdp_task_serve(static_cast<vdp_task_t*>(arg));
    return nullptr;
}

// the queue first, then the thread: the timer and the UDP threads may post as soon as it exists
int NetStatusTask_Start()
{
    NetStatusTask_Run_Stru& t = NetStatusTask_Run;
    std::lock_guard<std::mutex> g(t.lock);
    if (t.started) return 0;
    // The queue outlives a stop or a failed thread start, so a later start uses it again.
    if (!t.queue.pQBuf &&
        init_vdp_common_queue(&t.queue, NET_STATUS_QUEUE_BYTES, NetStatusTask_Process, &t.task) != 0)
        return -1;
    if (init_vdp_common_task(&t.task, 0, NetStatusTask_Body, &t.queue, nullptr) != 0) return -1;
    t.started = true;
    return 0;
}

void NetStatusTask_Stop()
{
    NetStatusTask_Run_Stru& t = NetStatusTask_Run;
    std::lock_guard<std::mutex> g(t.lock);
    if (t.started) {
        const uint8_t wake[VDP_MSG_HEAD_LEN] = {0, 0, NET_STATUS_JOB_NONE, 0};
        vdp_task_stop(&t.task, wake, sizeof wake);
        t.started = false;
    }
    if (!t.queue.pQBuf) return;
    // Jobs left over are thrown away, or the next start would run them. The thread has been
    // stopped by now, so nothing else is reading the queue.
    uint8_t* m = nullptr;
    while (pop_vdp_common_queue(&t.queue, &m, 1) > 0) purge_vdp_common_queue(&t.queue);
}

void PollTimerCallback()
{
    OS_RetriggerTimer(&NetStatus_Run.poll_timer);
    // one poll at a time: while a tool hangs until its deadline, the polls due meanwhile are skipped
    if (NetStatus_Run.poll_in_flight.exchange(true)) return;
    // Without a posted job nobody would clear the flag, and each later poll would be skipped.
    if (!PostJob(NET_STATUS_JOB_POLL)) NetStatus_Run.poll_in_flight.store(false);
}

void IPHeartBeatServiceTimerCallback()
{
    IPHeartBeatService_Step(&HEARTBEAT_UNIT_ENV);
}

}  // namespace

const HeartBeatEnv HEARTBEAT_UNIT_ENV = {
    .read_link = NetStatus_ReadLink,
    .sip_state = Get_SipAccount_State,
    .sip_err = Get_SipReg_ErrCode,
    .net_led = NetLed,
    .node_id = GetSysVerInfo_IP_NODE_ID,
    .ip_method = GetSysVerInfo_IP_Method,
    .send_heartbeat = SendLanHeartBeat,
    .agent_heartbeat = API_kelpdrome_Apply_Heartbeat,
    .reboot = RestartLater,
};

// ---- network status polling ----

int NetStatus_OutputRunning(const std::string& output)
{
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        // The last line may end without a newline.
        if (end == std::string::npos) end = output.size();
        // Only the first NET_STATUS_LINE_MAX characters of a line are searched; a word cut at that
        // limit is not found.
        const std::string line = output.substr(at, std::min<size_t>(end - at, NET_STATUS_LINE_MAX));
        if (line.find("RUNNING") != std::string::npos) return 1;
        at = end + 1;
    }
    return 0;
}

int NetStatus_ReadLink(void)
{
    std::string out;
    // A tool that fails or runs into its deadline counts as a link that is down.
    if (Utility_ReadToolOutput({"ifconfig", "eth0"}, Settings_GetMs(SETTING_TOOL_MS_IFCONFIG), &out) < 0) return 0;
    return NetStatus_OutputRunning(out);
}

void NetworkStatus_LinkPolling_Step(const HeartBeatEnv* env)
{
    const int link = env->read_link() ? 1 : 0;
    // Stores and compares in one go, so the LED is set only when the link has changed.
    if (NetStatus_Run.nw_status_save.exchange(link) == link) return;
    env->net_led(link ? LED_STATUS_LightON : LED_STATUS_LightOFF);
}

// Combines link and registration. A lost link shows at once, while a lost registration first runs
// down sip_off_timer, so a short gap does not change the saved status. The LED is off without a
// link, flashes normally when registered, flashes fast during the countdown and stays lit after
// it.
void NetworkStatus_Polling_Step(const HeartBeatEnv* env)
{
    NetStatus_Run_Stru& r = NetStatus_Run;
    const int link = env->read_link() ? 1 : 0;
    const int sip = env->sip_state() == 1 ? 1 : 0;
    const int saved = r.nw_status_save.load();
    if (link == 0) {
        if (saved == 0) return;
        r.nw_status_save.store(0);
        // A full countdown waits for the time the link is back.
        r.sip_off_timer = SIP_OFF_TIMER_START;
        r.sip_status_save.store(0);
        env->net_led(LED_STATUS_LightOFF);
        return;
    }
    // Leaves only when nothing changed and no countdown runs. The timer test matters when
    // registration returns during a countdown: sip then equals the saved 1, yet the LED still
    // flashes fast and the timer has to be refilled.
    if (saved == link && sip == r.sip_status_save.load() && r.sip_off_timer > SIP_OFF_TIMER_START - 1) return;
    // stored on every change, up included: one loss must not read as "down" for ever
    r.nw_status_save.store(link);
    if (sip == 1) {
        env->net_led(LED_STATUS_NormalFlashing);
        r.sip_off_timer = SIP_OFF_TIMER_START;
        r.sip_status_save.store(sip);
        return;
    }
    // While this runs sip_status_save keeps its old value, so Get_SipLinkStatus still answers
    // registered after a loss. With a start value of 3, polls 1 to 3 count down to 0, the first
    // also setting the LED, and poll 4 stores the loss.
    if (r.sip_off_timer > 0) {
        if (r.sip_off_timer == SIP_OFF_TIMER_START) env->net_led(LED_STATUS_FastFlashing);
        r.sip_off_timer--;
        return;
    }
    r.sip_status_save.store(sip);
    env->net_led(LED_STATUS_LightON);
}

int NetworkStatus_Polling_Init(void)
{
    NetStatus_Run_Stru& r = NetStatus_Run;
    // The thread comes before the timer, whose callback needs the queue.
    if (NetStatusTask_Start() != 0) {
        TRACE_E("NetworkStatus_Polling_Init: its thread did not start");
        return -1;
    }
    // A repeated call only starts the existing timer again.
    if (!r.poll_registered) {
        if (OS_CreateTimer(&r.poll_timer, PollTimerCallback, Variant().link_poll_ticks) < 0) {
            TRACE_E("NetworkStatus_Polling_Init: no timer free");
            return -1;
        }
        r.poll_registered = true;
    }
    OS_RetriggerTimer(&r.poll_timer);
    return 0;
}

int Get_NetLinkStatus(void) { return NetStatus_Run.nw_status_save.load(); }

int NetStatus_PollsDone(void) { return NetStatus_Run.polls_done.load(); }

// Anything but a saved 0 counts as up.
int NetLinkIsUp(void) { return Get_NetLinkStatus() != 0; }

int Get_SipLinkStatus(void) { return SipLinkStatusWith(Get_SipReg_ErrCode); }

// ---- heartbeats ----

int HeartBeat_ParseRebootTimes(const std::string& text)
{
    const size_t at = text.find(HEARTBEAT_DATA_KEY);
    if (at == std::string::npos) return 0;
    // atoi stops at the line end, so the key followed by "3\r\n" gives 3; a key with no digits
    // after it gives 0.
    return atoi(text.c_str() + at + strlen(HEARTBEAT_DATA_KEY));
}

int HeartBeat_RebootTimes(void)
{
    pthread_mutex_lock(&ipHeartBeatRun.lock);
    const int n = ipHeartBeatRun.reboot_times;
    pthread_mutex_unlock(&ipHeartBeatRun.lock);
    return n;
}

int IPHeartBeatServiceInit(void)
{
    IPHeartBeatRun_Stru& r = ipHeartBeatRun;
    // its counter file is written there
    if (NetStatusTask_Start() != 0) TRACE_E("IPHeartBeatServiceInit: the network status thread did not start");
    // Held until the timer is set up, so a first tick waits for the fields to be ready.
    pthread_mutex_lock(&r.lock);
    r.flag = 0;
    r.count = 0;
    r.wait = 0;
    // Read back so that the limit on restarts holds across the restarts themselves.
    r.reboot_times = ReadRebootTimes();
    int rc = 0;
    if (!r.registered) {
        if (OS_CreateTimer(&r.timer, IPHeartBeatServiceTimerCallback, HEARTBEAT_TICKS) < 0) {
            TRACE_E("IPHeartBeatServiceInit: no timer free");
            rc = -1;
        } else {
            r.registered = true;
        }
    }
    if (r.registered) OS_RetriggerTimer(&r.timer);
    pthread_mutex_unlock(&r.lock);
    return rc;
}

void ReceiveHeartBeat(void)
{
    IPHeartBeatRun_Stru& r = ipHeartBeatRun;
    pthread_mutex_lock(&r.lock);
    // A heard peer starts the cycle again, whether this unit was counting or waiting. wait needs
    // no reset, since it is cleared when the next heartbeat goes out.
    r.count = 0;
    r.flag = 0;
    // Peers may be heard often, so the file is rewritten only when there is a count to clear.
    if (r.reboot_times != 0) {
        r.reboot_times = 0;
        // a receive thread writes no file
        SaveRebootTimesLater();
    }
    pthread_mutex_unlock(&r.lock);
}

void KelpdromeHeartCheck(const HeartBeatEnv* env)
{
    // Lets one call in KELPDROME_HEART_PERIOD_S through: with 60, calls 1 to 59 return here and
    // the 60th goes on.
    if (KelpdromeHeart_Time.fetch_add(1) + 1 < KELPDROME_HEART_PERIOD_S) return;
    KelpdromeHeart_Time.store(0);
    // With a limit of 3 the age reaches 4 after four unanswered heartbeats, and the fifth period
    // asks for the restart instead of sending.
    if (KelpdromeHeart_Age.load() > KELPDROME_HEART_MAX_AGE) {
        TRACE_E("SIP agent: %d heartbeats unanswered, restarting", KelpdromeHeart_Age.load());
        // on a PC the restart only is recorded: count afresh rather than ask again each minute
        KelpdromeHeart_Age.store(0);
        env->reboot();
        return;
    }
    // Raised before sending: an acknowledgement that comes back quickly then clears it, while
    // raising it afterwards would leave 1.
    KelpdromeHeart_Age.fetch_add(1);
    env->agent_heartbeat();
}

void Recv_KelpdromeHeartAck(void) { KelpdromeHeart_Age.store(0); }

void IPHeartBeatService_Step(const HeartBeatEnv* env)
{
    // Comes before the lock and the conditions below, so the SIP agent is checked even when the
    // LAN heartbeat is not needed.
    KelpdromeHeartCheck(env);
    IPHeartBeatRun_Stru& r = ipHeartBeatRun;
    bool restart = false;
    pthread_mutex_lock(&r.lock);
    if (r.registered) OS_RetriggerTimer(&r.timer);
    const uint16_t node = env->node_id();
    // a unit with node id 0 has no turn: it neither speaks nor restarts for lack of peers
    if (NetLinkIsUp() && SipLinkStatusWith(env->sip_err) != 0 && env->ip_method() != 1 && node != 0) {
        // While the condition above is false the counters stand still and go on later from where
        // they were.
        if (r.flag == 0) {
            r.count++;
            // The node id sets the turn: node 1 speaks on the first step, node 5 on the fifth,
            // unless a peer is heard before and puts count back to 0.
            if (r.count >= node) {
                // High byte first: node 258 is sent as 1, 2.
                const uint8_t payload[2] = {uint8_t(node >> 8), uint8_t(node)};
                env->send_heartbeat(payload, 2);
                r.flag = 1;
                r.wait = 0;
            }
        } else if (++r.wait >= HEARTBEAT_WAIT_S) {
            // Node 1 does not restart for lack of peers. For the others the test is "greater
            // than", so with a limit of 3 the counter still goes from 3 to 4 with a restart, and
            // after that the unit only repeats its heartbeat.
            if (r.reboot_times > HEARTBEAT_REBOOT_MAX || node == 1) {
                r.flag = 0;
                r.count = 0;
            } else {
                r.reboot_times++;
                // written before the restart, which is queued behind it
                SaveRebootTimesLater();
                TRACE_E("LAN heartbeat: no peer for %d s, restart %d", HEARTBEAT_WAIT_S, r.reboot_times);
                // on a PC the restart only is recorded: the cycle starts again
                r.flag = 0;
                r.count = 0;
                restart = true;
            }
        }
    }
    pthread_mutex_unlock(&r.lock);
    // Called after the unlock, so env->reboot may itself use functions that take this lock.
    if (restart) env->reboot();
}

void HeartBeatServiceDeviceReboot(void)
{
    // the network status thread has no reply queue: queued, no answer awaited
    const uint8_t msg[5] = {OBJ_ID_NET_MANAGE, OBJ_ID_NET_MANAGE, NET_MANAGE_REQ_REBOOT, 0, 1};
    // A refusal is only logged; the board restart below is tried all the same.
    if (vdp_uart_send_data(msg, sizeof msg) != 0) TRACE_E("restart request: serial queue refused it");
    // Gives the queued request time to leave before the board goes down. The sleep holds up this
    // thread's other jobs, not the timers.
    usleep(HEARTBEAT_REBOOT_PAUSE_MS * 1000);
    if (ShellTool_Run({"reboot"}, Settings_GetMs(SETTING_TOOL_MS_DEFAULT)) < 0) TRACE_E("reboot: failed");
}

void HeartBeat_ResetForTest(void)
{
    // First, so no poll or save job is still changing the fields reset below.
    NetStatusTask_Stop();
    // The timers are only forgotten, not deleted; the next init creates new ones.
    NetStatus_Run.poll_registered = false;
    NetStatus_Run.poll_in_flight.store(false);
    NetStatus_Run.polls_done.store(0);
    NetStatus_Run.nw_status_save.store(NW_STATUS_UNKNOWN);
    NetStatus_Run.sip_status_save.store(NW_STATUS_UNKNOWN);
    NetStatus_Run.sip_off_timer = SIP_OFF_TIMER_START;
    pthread_mutex_lock(&ipHeartBeatRun.lock);
    ipHeartBeatRun.registered = false;
    ipHeartBeatRun.flag = 0;
    ipHeartBeatRun.count = 0;
    ipHeartBeatRun.wait = 0;
    ipHeartBeatRun.reboot_times = 0;
    pthread_mutex_unlock(&ipHeartBeatRun.lock);
    KelpdromeHeart_Time.store(0);
    KelpdromeHeart_Age.store(0);
}
