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
    // ---- platform, parameter and table differences ----
    bool version_record = true;      // a version record is built; without one its readers ask identity and eth0
    bool dip_rewrite_unchanged = false;  // the DIP node id line is rewritten even when it holds the value
    bool dip_whole_byte = false;     // the DIP message's byte is the node id; its address from the gateway table
    int property_id_max = -1;        // highest property id served; -1 the whole table
    bool io_direct_read = true;      // a local read from a thread that is no task reads the table directly
    bool dev_table_short = false;    // room rows pack to 35 bytes (no node-id high byte, no BTN_NUM)
    bool table_query_matcher = false;  // table queries by input run the input matcher
    // each decoded room row is traced; the extend mode is looked up again only with a room table
    bool device_table_traces = false;
    // table pushes: door-station names as 8-bit text of up to 40 bytes, every indoor-monitor
    // row whatever its ADDR, each push traced
    bool table_push_plain_names = false;
    // the business log files nothing: items go to remote debug and, from level 100, to the
    // co-processor; the debug task serves key messages only
    bool log_to_coprocessor = false;
    // device search: no waiters, no heartbeat or multi-control; a DIP node id limits the
    // answers (ipCfgLimit 0) and refuses address writes, which take the address only
    bool device_search_dip_limits = false;
    bool table_needs_value_line = false;  // a table file without a good value line is missing
    bool table_quiet_print = false;  // printf_one_table prints nothing
    bool table_keyname_trace = false;  // get_keyname_index traces a name it does not find
    bool reboot_answers_after_request = false;  // 0xE001 is answered once the co-processor took request 81
    bool recovery_properties_only = false;      // 0xE002 restores properties only, no node id or resources
    // task 100 starts with request 80, identity, the version record, the address task, the
    // heartbeat and the divert registration; without: 30 ms, then it serves its queue
    bool net_manage_start_work = true;
    int link_poll_ticks = 20;        // network status polling period
    bool link_poll_sip = true;       // the net LED shows the SIP registration too; else on/off at link changes
    bool heartbeat_service = true;   // a LAN heartbeat runs: transfer commands on 25008 count as a peer's heartbeat
    bool io_udp_cmd_trace = false;   // a command on 25008 that is dropped is traced with its id and bytes
    int remote_debug_tags = 14;      // the first n tags of PCTOOL_DEBUG_INFO_FLAG_TAB are in force
    int remote_debug_slow_s = 12;    // remote debug polls slowly while cnt is at most this, then fast
    // remote debug's tag-0 and tag-1 lines in the test program's form; no SIP lines at its start
    bool remote_debug_board_lines = false;
    bool intercom_room_table = true;  // the parameter server loads the intercom room table at start
    // ---- firmware and resource differences ----
    bool upgrade_items_untrimmed = false;  // upgrade.ini item names and paths keep their spaces
    // the resource-0 installer copies each item as it stands (no mode change, no placement
    // rules), writes a three-line marker and reboots with the package still in place
    bool newrs_plain_install = false;
    // the start report of a resource-0 update reads address and id and keeps the marker; the
    // version query answers from the registered package and the marker, and deletes both
    bool newrs_marker_kept = false;
    bool stm32_single_send = false;  // co-processor update: each section and the start sent once, traced
    // resource transfer: the temporary folders emptied and made at start (requests do not make
    // them), a received file stored under its bare name, the send end traced
    bool rstrs_plain_names = false;
    int rstrs_watchdog_ticks = 200;
    bool rsupdate_queue_all = false;  // every resource, 1001 and 1002 too, is applied by task 120
    // no UTF-8 list of all door stations (2011) and no rows for 1015, 1016; the request for all
    // door-station lists pushes 1011 and the four door-station lists
    bool rsupdate_no_utf8_list = false;
};

// the variant in force (station until a main selects another)
const ProgramVariant& Variant();
// selects the variant; called by main before anything starts, and by tests between cases
void Variant_Select(ProgramKind kind);
