// A serial device served by one thread: opens it (and reopens it after any error), sets the
// line up, hands received bytes to a callback and writes the frames of its send ring.
// Only that thread touches the device. It sleeps in one poll over the device and the ring's
// eventfd, without a time-out: it wakes for received bytes, a queued frame or a stop.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "app/slip_frame.h"

constexpr int SERIAL_RING_SLOTS = 16;
// a slot holds the worst-case frame of the longest message, so nothing the link accepts is
// refused for being long once encoded
constexpr int SERIAL_SLOT_BYTES = SLIP_FRAME_BYTES;
constexpr int SERIAL_RECV_BYTES = 300;  // bytes taken from the device per read
constexpr int SERIAL_NAME_BYTES = 128;

typedef struct Serial_Dev_Param {
    int32_t baud_rate;
    int32_t data_bits;
    int32_t stop_bits;
    char parity;  // 'N', 'E', 'O' or 'S'
    char reserved[3];
} Serial_Dev_Param;

typedef struct Serial_Buffer {
    int32_t buf_len;
    uint8_t buf[SERIAL_SLOT_BYTES];
} Serial_Buffer;

// Frames waiting for the device. Empty when r_p == w_p and is_full is 0.
typedef struct Loop_Serial_Buffer_tag {
    int w_p;
    int r_p;
    pthread_mutex_t lock;
    char is_full;
    Serial_Buffer buf[SERIAL_RING_SLOTS];
} Loop_Serial_Buffer;

// receive callback: the bytes just read, on the serial thread
typedef void (*serial_data_cb)(const uint8_t* bytes, int count);

typedef struct Serial_Task_Info_tag {
    char sdev_name[SERIAL_NAME_BYTES];  // the unit's path of the device ("/dev/ttyS0")
    Serial_Dev_Param sdev_sdp;
    std::atomic<int> sdev_fd{-1};       // -1 while the device is closed
    Loop_Serial_Buffer sdev_lsb;
    pthread_t sdev_task_tpid;
    std::atomic<int> sdev_task_run_flag{0};
    int sdev_queue_efd = -1;            // eventfd: signalled for every frame put into the ring and by a stop
    serial_data_cb data_handle_cbfun;
    uint8_t sdev_task_recv_buff[SERIAL_RECV_BYTES];
    uint8_t sdev_task_send_buff[SERIAL_SLOT_BYTES];
    // one whole frame or acknowledgement at a time: a write never lands inside another
    pthread_mutex_t write_lock;
    std::atomic<int> opens{0};          // times the device was opened and set up
    std::atomic<bool> started{false};  // ring, locks and semaphore exist
} Serial_Task_Info;

// sets speed, character size, parity, stop bits and raw mode; 0, or -1 when the settings
// cannot be read or applied
int set_serial_opt(int fd, int baud_rate, int data_bits, char parity, int stop_bits);

// stores the parameters, creates the ring's eventfd and locks and starts the serial thread;
// 0, or -1 ("Param Error!" for a missing record, device, callback or baud rate)
int start_serial_task(Serial_Task_Info* rec, const char* device, int baud_rate, int data_bits, char parity,
                      int stop_bits, serial_data_cb callback);
// stops and joins the serial thread, closes the device and destroys what start made (tests)
void stop_serial_task(Serial_Task_Info* rec);

// stores one encoded frame in the next ring slot and signals the ring's eventfd; 0 stored,
// -1 refused (ring full, frame empty or longer than a slot)
int push_serial_data(Serial_Task_Info* rec, const uint8_t* bytes, int length);
// 0 when the ring is empty; else copies the oldest frame out and gives 1 when it was the last
// one, 2 when more remain
int pop_serial_data(Serial_Task_Info* rec, uint8_t* buffer, int* length);

// writes the bytes whole to the open device and drains them; 0, or -1 (device closed or failed)
int write_serial_data_direct(Serial_Task_Info* rec, const uint8_t* bytes, int length);
