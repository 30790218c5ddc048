/*
 * Turns ring requests into 6-byte messages for the sundry task and carries them out on that task's
 * thread. The API_ entry points only post, so their result tells whether the command was queued,
 * not whether a ring started. On the task's side the message is unpacked and switched on its
 * command: a configuration is loaded or tried first, and the control is started only when that
 * step returned 0.
 */
#include "app/task_sundry/task_Ring.h"

#include "app/task_sundry/obj_RingConfig.h"
#include "app/task_sundry/obj_RingControl.h"
#include "app/task_sundry/task_sundry.h"
#include "app/trace.h"

namespace {

int PushRing(uint8_t cmd, uint8_t sub)
{
    const RING_STRUCT m = {.head = {.msg_target_id = MSG_ID_SUNDRY, .msg_source_id = 0,
                                    .msg_type = SUNDRY_MSG_RING, .msg_sub_type = 0},
                           .cmd = cmd, .subMsg = sub};
    uint8_t b[RING_STRUCT_LEN];
    RingStruct_Pack(m, b);
    return push_vdp_common_queue(task_sundry.p_msg_buf, b, sizeof b);
}

// a ring in progress is stopped before another is loaded
void StopRinging()
{
    // The argument 0 is the one RING_CMD_STOP_KEEP_PWR uses, while a plain RING_CMD_STOP passes 1.
    if (RingGetState() == 1) RingCtrl_Stop(0);
}

}  // namespace

void RingStruct_Pack(const RING_STRUCT& m, uint8_t* out)
{
    VdpMsgHead_Pack(m.head, out);
    // The command bytes follow the 4-byte head, so these offsets must stay the same as in
    // RingStruct_Unpack.
    out[4] = m.cmd;
    out[5] = m.subMsg;
}

int RingStruct_Unpack(const uint8_t* b, int len, RING_STRUCT* m)
{
    // The length test guards the reads of b[4] and b[5]; on -1 the caller's struct is left
    // untouched.
    if (!b || !m || len < RING_STRUCT_LEN) return -1;
    VdpMsgHead_Unpack(b, len, &m->head);
    m->cmd = b[4];
    m->subMsg = b[5];
    return 0;
}

void zaf_TaskInit_Ring(void)
{
    RingCtrl_Init();
    TRACE_TAG("D", "Ring >>>zaf_TaskInit_Ring.\n");
}

void zaf_TaskProcessEvent_RingCtrl(const uint8_t* msg, int len)
{
    RING_STRUCT m;
    if (RingStruct_Unpack(msg, len, &m) != 0) {
        TRACE_E("ring message of %d bytes is too short, dropped", len);
        return;
    }
    TRACE_TAG("D", "Ring >>>recv ring msg: cmd = %d, subMsg = %d", m.cmd, m.subMsg);
    switch (m.cmd) {
    case RING_CMD_STOP: RingCtrl_Stop(1); break;
    case RING_CMD_STOP_KEEP_PWR: RingCtrl_Stop(0); break;
    case RING_CMD_PLAY:
        // The stop comes before the load, so when the scene cannot be loaded the earlier ring
        // stays stopped and nothing new starts.
        StopRinging();
        if (Ring_LoadScene(m.subMsg) == 0) RingCtrl_Start();
        break;
    case RING_CMD_TUNE_SELECT:
        StopRinging();
        if (Ring_ConfigTryTuneScene(m.subMsg) == 0) RingCtrl_Start();
        break;
    case RING_CMD_VOL_SELECT:
        // while ringing the sound goes on: the level bounds a crescendo and the next start
        if (RingGetState() == 1)
            Ring_SetVolume(m.subMsg);
        else if (Ring_ConfigTryVolumeScene(m.subMsg) == 0)
            RingCtrl_Start();
        break;
    case RING_CMD_PLAY_DS_SEPERATED:
        StopRinging();
        if (Ring_LoadDsSeperatedScene() == 0) RingCtrl_Start();
        break;
    default: TRACE_TAG("D", "Ring >>>ring cmd %d: not known", m.cmd); break;
    }
    TRACE_TAG("D", "Ring >>>ring msg process over");
}

int API_RingStop(void) { return PushRing(RING_CMD_STOP, 0); }

int API_RingPlay(uint8_t scene) { return PushRing(RING_CMD_PLAY, scene); }

int API_RingTuneSelect(uint8_t tune)
{
    int rc = PushRing(RING_CMD_TUNE_SELECT, tune);
    TRACE_TAG("D", "Ring>>>ring ringPushMessageResult = %d********************. ", rc);
    return rc;
}

int API_RingVolSelect(uint8_t level) { return PushRing(RING_CMD_VOL_SELECT, level); }

int API_RingPlayDsSeperated(uint8_t source) { return PushRing(RING_CMD_PLAY_DS_SEPERATED, source); }

int API_RingStopKeepPwr(void) { return PushRing(RING_CMD_STOP_KEEP_PWR, 0); }
