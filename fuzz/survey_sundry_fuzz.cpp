// The control task's own sundry messages (call link, log item, address, extend mode, echo,
// fish-eye both ways) with any bytes, and key-event sequences on fake owners: the first byte
// picks which, the rest is the message or the events. Key control's state stays 0-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "app/task_survey/key_control.h"
#include "app/task_survey/survey_sundry.h"
#include "app/trace.h"
#include "fuzz_unit_root.h"

namespace {

int64_t fake_now = 0;
int Zero() { return 0; }
const KeyCtrlEnv kEnv = {
    .led = [](int, int, int, int) { return 0; },
    .window = [](int) {},
    .now = [] { return fake_now; },
    .sleep_ms = [](int) {},
    .sd_card = [] { return int(fake_now & 1); },
    .memo_pic_copy = Zero,
    .log_save_to_sd = [] {},
    .tip_request = [] {},
    .push_ds_all = Zero,
    .push_im = Zero,
    .sip_test_running = [] { return int(fake_now & 2); },
    .sip_test_start = [] {},
    .sip_test_stop = [] {},
    .sync_linking = [](uint16_t a) { return (a & 1) ? 0 : -1; },
    .ipc_count = [] { return int(fake_now % 7); },
    .online_broadcast = [] {},
    .fw_update_sd = [] { return (fake_now & 4) ? -2 : 0; },
    .read_property = [](int, void* d) {
        static_cast<char*>(d)[0] = 0;
        return 0;
    },
    .ipc_create = [](const char*, const char*, int) { return 0; },
    .ipc_clear = [] {},
    .clear_all_memo = [] {},
    .factory_reset = [] {},
};

typedef void (*Handler)(const uint8_t* msg, int len);
const Handler kHandlers[] = {Survey_CallLinkMsg, Survey_LogItemMsg,    Survey_LocalIpMsg,
                             Survey_ExtendModeMsg, Survey_EchoMsg,      Survey_FishEyeMsg};
typedef void (*Relay)(const uint8_t* bytes, int len);
const Relay kRelays[] = {Net_Recv_FishEye_Ctrl, Net_Recv_FishEye_Report, Unit_Recv_FishEye_Ctrl,
                         Unit_Recv_FishEye_Report};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzUnitRoot_SetUp("survey_sundry_fuzz");
    if (size < 1) return 0;
    const int pick = data[0] % 11;
    std::vector<uint8_t> rest(data + 1, data + size);
    if (pick < 6) {
        if (rest.size() < 4) rest.resize(4);
        kHandlers[pick](rest.data(), int(rest.size()));
    } else if (pick < 10) {
        kRelays[pick - 6](rest.data(), int(rest.size()));
    } else {
        Key_Ctrl_UseEnvForTest(&kEnv);
        Key_Ctrl_Init(0);
        for (uint8_t b : rest) {
            fake_now += b >> 5;  // some events come after a quiet spell
            Key_Ctrl_Process(b & 0x1F);
            const int s = Key_Ctrl_Run.state.load();
            if (s < KEY_CTRL_IDLE || s > KEY_CTRL_KEY4_5S_RELEASE) abort();
            if (b == 0xFF) Key_Ctrl_Business_Stop();
        }
        Key_Ctrl_UseEnvForTest(nullptr);
    }
    return 0;
}
