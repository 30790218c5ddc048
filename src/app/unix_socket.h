// A Unix-domain stream socket to a local helper program, as server or as client: a receive
// thread connects (or accepts) and hands whatever bytes arrive, up to 200 per read, to a
// callback; a sender thread writes queued buffers of up to 248 bytes, each as one write. No
// framing is added: the users define their packages and re-frame them across reads.
//
// The server side serves one client at a time and survives it: a client that leaves, or whose
// connection fails, is closed and the next one accepted. Its socket file is made mode 0600 and
// only a client of the unit's own user is accepted. A stale socket file is removed before bind.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <sys/un.h>

#include <atomic>
#include <cstdint>

#include "app/trace.h"

// a queued buffer holds the largest package a user speaks whole: the SIP user agent's, 8 + 240
// bytes (the agent expects each package in one piece; reads need no such size, their users
// re-frame)
constexpr int UNIX_SOCKET_BUF_BYTES = 248;
constexpr int UNIX_SOCKET_READ_BYTES = 200;      // bytes per read
constexpr int INTERACTIVE_BUFFER_SLOTS = 10;     // buffers the send ring holds
constexpr int UNIX_SOCKET_WAIT_MS = 500;         // a queued buffer waits this long for the connection to take it
constexpr int UNIX_SOCKET_CONNECT_RETRY_MS = 1000;
constexpr int UNIX_SOCKET_CONNECT_TRACE_GAP_MS = 60000;  // an absent helper's connect errors: one line a minute
constexpr int UNIX_SOCKET_SENDER_IDLE_MS = 5000;  // then the sender tries again after this long (at once on a post)

typedef struct Interactive_Buffer {
    uint8_t padding[UNIX_SOCKET_BUF_BYTES];
    int32_t len;
} Interactive_Buffer;

// Buffers waiting for the connection. Empty when r_p == w_p and is_full is 0.
typedef struct Loop_Interactive_Buffer_tag {
    int w_p;
    int r_p;
    pthread_mutex_t lock;
    sem_t sem;  // posted per stored buffer
    char is_full;
    Interactive_Buffer buf[INTERACTIVE_BUFFER_SLOTS];
} Loop_Interactive_Buffer;

// receive callback: the bytes of one read (1 to 200), on the receive thread; must not block long
typedef void (*f_unix_socket_rcv)(const uint8_t* bytes, int count);

typedef struct unix_socket_tag {
    int32_t is_server;                // 1 server side, 0 client side
    const char* p_unix_socket_path;   // the unit path the caller gave (kept by reference)
    pthread_mutex_t task_rs_lock;     // reads and writes on the connection, descriptor changes
    int32_t socket_fd;                // listening socket (server) or connection (client); -1 none
    int32_t client_fd;                // server: the accepted connection; -1 while none
    struct sockaddr_un sockaddr;      // the path as bound or connected (resolved under the root)
    struct sockaddr_un client_sockaddr;
    std::atomic<int> unix_socket_rcv_run{0};  // run flag of both threads
    pthread_t p_uinx_socket_rcv_id;
    int32_t r_len;                    // length of the last read
    uint8_t r_buf[UNIX_SOCKET_READ_BYTES];
    pthread_t p_uinx_socket_trs_id;
    Loop_Interactive_Buffer sendqueue;
    f_unix_socket_rcv callback_rcv;

    // Kept by this module beside the fields above.
    int32_t wake_fd = -1;          // eventfd that ends the receive thread's waits on stop
    uint32_t conn_gen = 0;         // changes with every connection change: the sender writes only
                                   // to the connection it waited on, partial writes never carry over
    int32_t client_broken = 0;     // server: the sender failed on client_fd; the receiver closes it
    bool ready = false;            // init done: ring, locks and wake descriptor exist
    bool rcv_started = false;      // receive thread created and not yet joined
    bool trs_started = false;      // sender thread created and not yet joined
    std::atomic<bool> rcv_ended{false};    // the receive thread finished ending the link
    std::atomic<int> clients_accepted{0};  // server: connections accepted from the unit's user
    std::atomic<int> clients_refused{0};   // server: connections refused for their user
    std::atomic<int> connect_errors{0};    // client: connects that failed
    TraceBurst connect_trace{.gap_ms = UNIX_SOCKET_CONNECT_TRACE_GAP_MS};  // client: their traces
} unix_socket_t, *p_unix_socket;

// empties the ring and makes its lock and semaphore; 0, or -1 (traced)
int Init_Interactive_Buffer(Loop_Interactive_Buffer* ring);
// copies one buffer into the next slot and posts the semaphore; the slot, or null when the ring
// is full or the buffer empty or longer than 248 bytes. Never blocks.
Interactive_Buffer* push_Interactive_Buffer(Loop_Interactive_Buffer* ring, const void* bytes, int length);
// advance 0: the oldest slot, left in place (null when empty); advance 1: removes the oldest slot
// and gives the next one (null when none remain)
Interactive_Buffer* pop_Interactive_Buffer(Loop_Interactive_Buffer* ring, int advance);

// stores side, path (by reference) and callback and makes the ring and the record's lock;
// 0, or -1 (bad arguments, a record already in use, or a lock that could not be made)
int init_unix_socket(p_unix_socket s, int is_server, const char* path, f_unix_socket_rcv callback);
// sets the run flag and starts the receive thread; 0, the thread-creation error, or -1 when the
// record is not initialised or already started
int create_unix_socket_create(p_unix_socket s);
// queues a copy of one buffer for the connection; the ring slot holding it (test only for null),
// or null when refused: ring full, buffer empty or longer than 248 bytes, record not initialised.
// Never blocks; any thread may call it.
Interactive_Buffer* unix_socket_send_data(p_unix_socket s, const void* bytes, int length);

// true from start until the link has ended (its threads done, its descriptors closed)
bool unix_socket_is_running(p_unix_socket s);
// true while a connection exists (server: a client accepted; client: connected)
bool unix_socket_is_connected(p_unix_socket s);
// changes with every change of the connection (a client accepted or gone, a reconnect): a
// receive callback that keeps state across reads starts afresh when it differs
uint32_t unix_socket_connection_gen(p_unix_socket s);

// stops and joins both threads, closes the descriptors and destroys what init made, so the
// record can be initialised again (tests; the unit never stops a link). The server's socket
// file stays, as after a crash: the next bind removes it.
void deinit_unix_socket(p_unix_socket s);
