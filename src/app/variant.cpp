/*
 * Keeps one constant settings record per program and an atomic pointer to the one in force.
 * Variant_Select moves the pointer and Variant follows it, so readers need no lock. A reference
 * obtained before a selection goes on showing the earlier record.
 */
#include "app/variant.h"

#include <atomic>

namespace {

// Rows are indexed by the ProgramKind value, so their order must match the enum. A field left out
// takes its default from the struct: call_cmd_len is 10 for station, while tarvisk sets 6.
const ProgramVariant kVariants[] = {
    {.kind = ProgramKind::Station, .name = "station", .timer_slots = 50, .power_off_closes_menu = true, .lan_video_port = 0},
    {.kind = ProgramKind::Tarvisk, .name = "tarvisk", .timer_slots = 20, .power_off_closes_menu = false, .lan_video_port = 28005, .ring_start_level = 2,
     .call_cmd_len = 6, .single_caller = true, .monitor_basic = true,
     .version_record = false, .dip_rewrite_unchanged = true, .dip_whole_byte = true, .property_id_max = 53, .io_direct_read = false, .dev_table_short = true,
     .table_query_matcher = true, .device_table_traces = true, .table_push_plain_names = true, .log_to_coprocessor = true,
     .device_search_dip_limits = true, .table_needs_value_line = true,
     .table_quiet_print = true, .table_keyname_trace = true,
     .reboot_answers_after_request = true, .recovery_properties_only = true,
     .net_manage_start_work = false, .link_poll_ticks = 25, .link_poll_sip = false, .heartbeat_service = false,
     .io_udp_cmd_trace = true, .remote_debug_tags = 8, .remote_debug_slow_s = 5, .remote_debug_board_lines = true,
     .intercom_room_table = false,
     .upgrade_items_untrimmed = true, .newrs_plain_install = true, .newrs_marker_kept = true, .stm32_single_send = true,
     .rstrs_plain_names = true, .rstrs_watchdog_ticks = 250, .rsupdate_queue_all = true, .rsupdate_no_utf8_list = true},
};

std::atomic<const ProgramVariant*> variant_in_force{&kVariants[0]};

}  // namespace

const ProgramVariant& Variant() { return *variant_in_force.load(); }

// kind is not range-checked, so a new enum value needs its row first.
void Variant_Select(ProgramKind kind) { variant_in_force.store(&kVariants[int(kind)]); }
