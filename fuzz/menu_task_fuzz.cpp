// The menu task's handler over any messages, with the demo resource set loaded: the input is
// a run of messages, each a length byte and that many bytes, handed to the handler as the
// task serves them (commands of any sender, and sender-2 input and notices). Replies and
// posts are emptied after each input.
#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/gui/gui_menu_res.h"
#include "app/gui/gui_osd.h"
#include "app/gui/gui_widget.h"
#include "app/menu/task_video_menu.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_survey/device_identity.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "board/unit_path.h"
#include "board/dev_layer.h"
#include "board/pc_fb.h"
#include "fuzz_unit_root.h"
#include "os/os_timer.h"

namespace {

std::vector<p_Loop_vdp_common_buffer> queues;

void Empty(p_Loop_vdp_common_buffer q)
{
    uint8_t* p = nullptr;
    while (q && q->pQBuf && q->embosQ.MsgCnt > 0 && pop_vdp_common_queue(q, &p, 1) > 0) purge_vdp_common_queue(q);
}

void SetUpOnce()
{
    FuzzUnitRoot_SetUp("menu_task_fuzz");
    PcFb_KeepScreenPicture(false);
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(STATION_RES_DIR, ec))
        std::filesystem::copy_file(f.path(), UnitPath("/mnt/nand1-2/res/") + f.path().filename().string(),
                                   std::filesystem::copy_options::overwrite_existing, ec);
    // a serial number gives the monitors' default SIP accounts, so menu 4 stays open; with no
    // SIP server and no registration its account requests end without a network exchange
    std::filesystem::create_directories(UnitPath("/mnt/nand1-1"), ec);
    const char sn[] = "#mfg_sn 02a0c633640a\r\n#ip_node_id 12\n";
    FuzzUnitRoot_Write(MFG_SN_FILE, sn, sizeof sn - 1);
    Variant_Select(ProgramKind::Station);
    if (TaskTable_CreateQueues() != 0) abort();
    OS_TimerSetManualMode(true);
    init_mul_timer();
    Power_Down_Timer_Init();
    SysVerInfoInit(0);
    menu_resource_initial();
    if (GetResIndexCount("icon") <= 0) abort();  // without the demo set the handler sees no menu
    TimeLapseInit();
    // this thread stands for the menu task, so the engine's own calls run direct
    task_VideoMenu.task_pid.store(pthread_self());
    for (int id = 0; id < 256; ++id)
        if (vdp_task_t* t = GetTaskAccordingMsgID(id)) {
            queues.push_back(t->p_syc_buf);
            queues.push_back(t->p_msg_buf);
        }
    atexit([] {
        task_VideoMenu.task_pid.store(0);
        GuiMenuRes_ResetForTest();
        GuiOsd_ResetForTest();
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool done = false;
    if (!done) {
        SetUpOnce();
        done = true;
    }
    size_t at = 0;
    while (at < size) {
        const size_t len = data[at++];
        const size_t n = len < size - at ? len : size - at;
        std::vector<uint8_t> msg(data + at, data + at + n);  // exactly n bytes: overreads show
        at += n;
        vdp_video_menu_mesg_data_process(msg.data(), int(msg.size()));
    }
    for (p_Loop_vdp_common_buffer q : queues) Empty(q);
    // the device layer's record of this run's calls let go within the run: libFuzzer runs an
    // input once more to look for a leak whenever a run keeps more blocks than it frees
    DevLayer_ClearCalls();
    return 0;
}
