/*
 * Posts messages to the menu task's queue and waits for the effect, either by its count of handled
 * messages or by an acknowledgement. The functions that need an answer run inside the caller's
 * task, because the reply comes to the sync buffer of the task named as sender.
 */
#include "support/menu_task_drive.h"

#include <cstdint>

#include "app/gui/gui_menu_msg.h"
#include "app/menu/task_video_menu.h"
#include "app/task_reply.h"
#include "app/task_table.h"
#include "support/task_runner.h"
#include "support/wait_until.h"

::testing::AssertionResult MenuTask_Handled(const std::function<void()>& send, int count, int ms)
{
    // The count is read before the marker is queued, so the marker is the 1 in n + 1 + count: with
    // n = 5 and count = 2 the wait ends at 8.
    const int n = VideoMenu_Handled();
    MenuMsg marker;
    marker.command = 8;
    uint8_t b[MENU_MSG_MAX_BYTES];
    if (push_vdp_common_queue(task_VideoMenu.p_msg_buf, b, MenuMsg_Pack(marker, b, sizeof b)) != 0)
        return ::testing::AssertionFailure() << "the menu queue is full";
    send();
    if (!WaitUntil([&] { return VideoMenu_Handled() >= n + 1 + count; }, ms))
        return ::testing::AssertionFailure() << "the menu task handled " << VideoMenu_Handled() - n << " of "
                                             << 1 + count << " messages in " << ms << " ms";
    return ::testing::AssertionSuccess();
}

int MenuTask_Remote(TaskRunner& caller, int rm_id, int addr, int ms)
{
    int got = -1;
    caller.Run([&] {
        // The id has to be read inside Run, where the current task is the caller's and not the
        // test's own thread.
        const uint8_t sender = uint8_t(GetCurrentTaskId());
        MenuMsg m;
        m.sender = sender;
        m.command = MENU_CMD_REMOTE;
        m.w[0] = rm_id;
        m.w[3] = 1;
        m.w[4] = addr;
        uint8_t b[MENU_MSG_MAX_BYTES];
        API_PostTaskRequest(MSG_ID_VIDEO_MENU, b, MenuMsg_Pack(m, b, sizeof b));
        vdp_task_t* self = GetTaskAccordingMsgID(sender);
        uint8_t reply[16];
        int len = 0;
        got = self ? WaitForBusinessACK(self->p_syc_buf, MENU_CMD_REMOTE, reply, sizeof reply, &len, ms) : 0;
    });
    return got;
}

bool MenuTask_Drained(TaskRunner& caller, int ms)
{
    int got = 0;
    caller.Run([&] {
        const uint8_t sender = uint8_t(GetCurrentTaskId());
        vdp_task_t* self = GetTaskAccordingMsgID(sender);
        if (!self) return;
        // Replies left from earlier requests go first, so that an old icon-position answer can't
        // pass for the one asked for below.
        DrainBusinessReplies(self->p_syc_buf);
        MenuMsg m;
        m.sender = sender;
        m.command = MENU_CMD_ICON_POS;
        uint8_t b[MENU_MSG_MAX_BYTES];
        if (API_PostTaskRequest(MSG_ID_VIDEO_MENU, b, MenuMsg_Pack(m, b, sizeof b)) != 0) return;
        uint8_t reply[MENU_ICON_POS_ACK_LEN];
        int len = 0;
        // Anything but 1 counts as not drained, including a missing task or a failed post, which
        // leave got at 0.
        got = WaitForBusinessACK(self->p_syc_buf, MENU_CMD_ICON_POS, reply, sizeof reply, &len, ms);
    });
    return got == 1;
}
