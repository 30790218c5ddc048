// The parameter server's device-table queries (message types 14 and 15), answered from the
// gateway, room and intercom tables.
#pragma once

#include <cstdint>

#include "app/task_io_server/obj_IPDeviceTable.h"

// answer states
enum TableCmdState : uint8_t {
    TABLE_STATE_NOT_FILLED = 0,
    TABLE_STATE_FOUND = 1,
    TABLE_STATE_SEARCH_FAILED = 254,  // the gateway-id search failed
    TABLE_STATE_NOT_FOUND = 255,
};

// options of a query
enum TableCmdOpt : uint8_t {
    TABLE_OPT_BY_INPUT = 3,      // a room or guard unit by its input text
    TABLE_OPT_BY_GATEWAY = 4,    // guard units and PC stations of a gateway id
    TABLE_OPT_ID_TO_IP = 5,      // gateway id to address
    TABLE_OPT_IP_TO_ID = 6,      // address to gateway id
    TABLE_OPT_INTERCOM = 7,      // an intercom room's input by gateway id and logic address
    TABLE_OPT_BY_BUTTON = 8,     // a room and its unit by button number
};

// A query as it came: tab_type, opt_cmd and the 18 bytes of its union (ip_input[9] and
// dev_input[9]; or gateway_id / ip_addr as a little-endian i32; for opt 7 the gateway id
// and the logic address as little-endian u16).
struct TableCmdQuery {
    uint8_t tab_type;
    uint8_t opt_cmd;
    uint8_t body[18];
};

// An answer; what an option does not fill stays 0.
struct TableCmdAnswer {
    uint8_t tab_type;
    uint8_t opt_cmd;
    uint8_t ip_state;
    uint8_t dev_state;
    ip_table_t ip_table_value;
    dev_table_t dev_table_value;
};

// the query by input (opt 3); every local query (type 14) is answered by it
void io_server_table_cmd_process(const TableCmdQuery& q, TableCmdAnswer* a);
// a query of the co-processor (type 15) by its option: 1 answer a, 0 send no answer
int io_server_uart_table_cmd_process(const TableCmdQuery& q, TableCmdAnswer* a);
