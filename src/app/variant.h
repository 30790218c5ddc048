// Which program the shared modules run in. Each main selects its variant once, before it
// starts anything; modules read the record and never change it.
#pragma once

enum class ProgramKind { Station = 0, Tarvisk = 1 };

struct ProgramVariant {
    ProgramKind kind;
    const char* name;
    int timer_slots;            // soft-timer slots (50 / 20)
    bool power_off_closes_menu; // the power-off timer's expiry closes the open menu
    int lan_video_port;         // the camera's LAN video port; 0: 28100 + node id
    int ring_start_level = -1;  // level the ring player sets once a tune is open; -1 none
    int call_cmd_len = 10;      // bytes of the call-command payload on port 25000 (10 / 6)
    // the calls of the bus run through the single-instance caller (task_Caller) and the call
    // modules follow its rules: invite bounds by extend mode, no transfer, redial or fish-eye,
    // link answers without a busy state outside extend mode 1, unlocks relayed unfiltered
    bool single_caller = false;
    // the monitor's test-program form: states 0, 2 and 3, no timers, no messages 12 to 18, talk
    // kept when the client closes, grants answered with IP 0 and resource 0, "[Mon]" ERR texts
    bool monitor_basic = false;
};

// the variant in force (station until a main selects another)
const ProgramVariant& Variant();
// selects the variant; called by main before anything starts, and by tests between cases
void Variant_Select(ProgramKind kind);
