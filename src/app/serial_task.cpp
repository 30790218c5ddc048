#include "app/serial_task.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/trace.h"
#include "board/unit_path.h"
#include "os/os_q.h"

namespace {

constexpr int kWriteWaitMs = 20;  // a write the line takes only in part waits for room this long per try
constexpr int kReopenPauseMs = 1000;

speed_t SpeedOf(int baud_rate)
{
    switch (baud_rate) {
    case 2400: return B2400;
    case 4800: return B4800;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B9600;
    }
}

bool Running(Serial_Task_Info* rec) { return rec->sdev_task_run_flag.load() != 0; }

// takes what was signalled; false on a failure other than "nothing there"
bool DrainEventFd(int efd)
{
    uint64_t v;
    for (;;) {
        if (read(efd, &v, sizeof v) == ssize_t(sizeof v)) return true;
        if (errno == EINTR) continue;
        return errno == EAGAIN;
    }
}

void SignalEventFd(int efd)
{
    uint64_t one = 1;
    while (write(efd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// The pause before a reopen; a stop ends it early. Frames queued meanwhile wake the wait but
// not the pause: the ring is looked at once the device is open again.
void PauseUnlessStopped(Serial_Task_Info* rec, int ms)
{
    const int64_t end = os_monotonic_ms() + ms;
    while (Running(rec)) {
        const int64_t left = end - os_monotonic_ms();
        if (left <= 0) return;
        struct pollfd p = {rec->sdev_queue_efd, POLLIN, 0};
        if (poll(&p, 1, int(left)) > 0) DrainEventFd(rec->sdev_queue_efd);
    }
}

// writes all bytes, waiting for room where the device takes only part; 0 or -1
int WriteWholeLocked(int fd, const uint8_t* bytes, int length)
{
    int off = 0;
    while (off < length) {
        ssize_t n = write(fd, bytes + off, size_t(length - off));
        if (n < 0) {
            if (errno == EINTR) {
                TRACE_PRINT("data not to send...!\n");
                continue;
            }
            if (errno == EAGAIN) {
                struct pollfd p = {fd, POLLOUT, 0};
                poll(&p, 1, kWriteWaitMs);
                continue;
            }
            TRACE_E("write call failure!msg:%s\n", strerror(errno));
            return -1;
        }
        off += int(n);
    }
    if (tcdrain(fd) != 0) {
        TRACE_E("tcdrain call failure!msg:%s\n", strerror(errno));
        return -1;
    }
    return 0;
}

int WriteWhole(Serial_Task_Info* rec, int fd, const uint8_t* bytes, int length)
{
    pthread_mutex_lock(&rec->write_lock);
    int rc = WriteWholeLocked(fd, bytes, length);
    pthread_mutex_unlock(&rec->write_lock);
    return rc;
}

// Serves an open, set-up device until it fails (true) or the run flag is cleared (false). One
// poll over the device and the ring's eventfd, without a time-out: received bytes are handled
// when they arrive (an acknowledgement included) and a queued frame leaves at once.
bool ServeDevice(Serial_Task_Info* rec, int fd)
{
    int pending = 0;  // bytes of the frame taken from the ring and not yet written
    while (Running(rec)) {
        // a frame queued after this look leaves its signal for the poll below; the signal is
        // taken only after a poll and before the next look, so none is lost
        if (pending == 0 && pop_serial_data(rec, rec->sdev_task_send_buff, &pending) == 0) pending = 0;
        struct pollfd p[2] = {{fd, short(POLLIN | (pending > 0 ? POLLOUT : 0)), 0},
                              {rec->sdev_queue_efd, POLLIN, 0}};
        int rc = poll(p, 2, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            TRACE_E("select call failure,msg:%s!\n", strerror(errno));
            return true;
        }
        if ((p[1].revents & POLLIN) && !DrainEventFd(rec->sdev_queue_efd)) {
            TRACE_E("sem_wait_ex call failure!msg:%s\n", strerror(errno));
            return true;
        }
        if (!Running(rec)) break;
        if (p[0].revents & POLLNVAL) {
            TRACE_E("select call failure,msg:%s!\n", strerror(EBADF));
            return true;
        }
        // a hang-up or an error is seen by the read
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(fd, rec->sdev_task_recv_buff, sizeof rec->sdev_task_recv_buff);
            if (n < 0 && errno == EINTR) {
                TRACE_PRINT("data not to recv...!\n");
            } else if (n < 0 && errno == EAGAIN) {
            } else if (n < 0) {
                TRACE_E("read call failure!msg:%s\n", strerror(errno));
                return true;
            } else if (n == 0) {
                // readable with nothing to read: the far end hung up (a pseudo-terminal's
                // master went away)
                TRACE_E("read call failure!msg:%s\n", "end of file");
                return true;
            } else if (rec->data_handle_cbfun) {
                rec->data_handle_cbfun(rec->sdev_task_recv_buff, int(n));
            }
        }
        if (pending > 0 && (p[0].revents & POLLOUT)) {
            // the frame goes out whole, so the acknowledgements the callback writes never
            // land inside it
            if (WriteWhole(rec, fd, rec->sdev_task_send_buff, pending) != 0) return true;
            pending = 0;
        }
    }
    return false;
}

void* serial_task_thread(void* arg)
{
    auto* rec = static_cast<Serial_Task_Info*>(arg);
    TRACE_V("Start Serial %s Task!\n", rec->sdev_name);
    while (Running(rec)) {
        std::string path = UnitPath(rec->sdev_name);
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            TRACE_E("Open Serial Device Failure!");
            if (!Running(rec)) break;
            PauseUnlessStopped(rec, kReopenPauseMs);
            if (!Running(rec)) break;
            TRACE_E("serial task err exit...");
            continue;
        }
        TRACE_V("Open Serial Device Success!");
        const Serial_Dev_Param& p = rec->sdev_sdp;
        if (set_serial_opt(fd, p.baud_rate, p.data_bits, p.parity, p.stop_bits) != 0) {
            TRACE_E("Set Serial Param Failure!");
            close(fd);
            if (!Running(rec)) break;
            PauseUnlessStopped(rec, kReopenPauseMs);
            if (!Running(rec)) break;
            TRACE_E("serial task err exit...");
            continue;
        }
        TRACE_V("Set Serial Param Success!");
        rec->sdev_fd.store(fd);
        rec->opens.fetch_add(1);
        bool failed = ServeDevice(rec, fd);
        pthread_mutex_lock(&rec->write_lock);
        rec->sdev_fd.store(-1);
        close(fd);
        pthread_mutex_unlock(&rec->write_lock);
        if (!failed || !Running(rec)) break;
        PauseUnlessStopped(rec, kReopenPauseMs);
        if (!Running(rec)) break;
        TRACE_E("serial task err exit...");
    }
    TRACE_V("Stop Serial %s Task!\n", rec->sdev_name);
    return nullptr;
}

void CloseEventFd(Serial_Task_Info* rec)
{
    if (rec->sdev_queue_efd >= 0) close(rec->sdev_queue_efd);
    rec->sdev_queue_efd = -1;
}

}  // namespace

int set_serial_opt(int fd, int baud_rate, int data_bits, char parity, int stop_bits)
{
    struct termios opt;
    if (tcgetattr(fd, &opt) != 0) {
        TRACE_E("tcgetattr call error,msg:%s!\n", strerror(errno));
        return -1;
    }
    tcflush(fd, TCIOFLUSH);

    speed_t speed = SpeedOf(baud_rate);
    cfsetispeed(&opt, speed);
    cfsetospeed(&opt, speed);
    if (tcsetattr(fd, TCSANOW, &opt) != 0) {
        TRACE_E("tcsetattr call error,msg:%s!\n", strerror(errno));
        return -1;
    }
    tcflush(fd, TCIOFLUSH);
    if (tcgetattr(fd, &opt) != 0) {
        TRACE_E("tcgetattr call error,msg:%s!\n", strerror(errno));
        return -1;
    }

    opt.c_cflag &= ~tcflag_t(CSIZE);
    opt.c_cflag |= data_bits == 7 ? CS7 : data_bits == 8 ? CS8 : CS5;
    switch (parity) {
    case 'E':
        opt.c_cflag |= PARENB;
        opt.c_cflag &= ~tcflag_t(PARODD);
        break;
    case 'O':
        opt.c_cflag |= PARENB | PARODD;
        break;
    case 'N':
        opt.c_cflag &= ~tcflag_t(PARENB);
        break;
    case 'S':
        opt.c_cflag &= ~tcflag_t(PARENB | CSTOPB);
        break;
    default:
        break;
    }
    if (stop_bits == 1) opt.c_cflag &= ~tcflag_t(CSTOPB);
    if (stop_bits == 2) opt.c_cflag |= CSTOPB;

    // raw: every byte of a frame passes unchanged in both directions
    opt.c_iflag &= ~tcflag_t(BRKINT | INPCK | ISTRIP | ICRNL | IXON);
    opt.c_oflag &= ~tcflag_t(OPOST);
    opt.c_cflag |= CLOCAL | CREAD;
    opt.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHOE | ISIG);
    opt.c_cc[VTIME] = 10;
    opt.c_cc[VMIN] = 1;

    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &opt) != 0) {
        TRACE_E("tcsetattr call error,msg:%s!\n", strerror(errno));
        return -1;
    }
    tcflush(fd, TCIFLUSH);
    return 0;
}

int start_serial_task(Serial_Task_Info* rec, const char* device, int baud_rate, int data_bits, char parity,
                      int stop_bits, serial_data_cb callback)
{
    if (!rec || !device || !callback || baud_rate <= 0) {
        TRACE_E("Param Error!");
        return -1;
    }
    if (rec->started) return 0;
    snprintf(rec->sdev_name, sizeof rec->sdev_name, "%s", device);
    rec->sdev_sdp.baud_rate = baud_rate;
    rec->sdev_sdp.data_bits = data_bits;
    rec->sdev_sdp.parity = parity;
    rec->sdev_sdp.stop_bits = stop_bits;
    rec->data_handle_cbfun = callback;
    rec->sdev_fd.store(-1);
    rec->opens.store(0);
    rec->sdev_queue_efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (rec->sdev_queue_efd < 0) {
        TRACE_E("sem_init call failure!msg:%s\n", strerror(errno));
        return -1;
    }
    rec->sdev_lsb.w_p = rec->sdev_lsb.r_p = 0;
    rec->sdev_lsb.is_full = 0;
    rec->sdev_task_run_flag.store(1);
    int rc = pthread_mutex_init(&rec->sdev_lsb.lock, nullptr);
    if (rc == 0) {
        rc = pthread_mutex_init(&rec->write_lock, nullptr);
        if (rc != 0) pthread_mutex_destroy(&rec->sdev_lsb.lock);
    }
    if (rc != 0) {
        TRACE_E("pthread_mutex_init call failure!msg:%s\n", strerror(rc));
        CloseEventFd(rec);
        rec->sdev_task_run_flag.store(0);
        return -1;
    }
    rec->started.store(true);
    rc = pthread_create(&rec->sdev_task_tpid, nullptr, serial_task_thread, rec);
    if (rc != 0) {
        TRACE_E("Create serial_task_thread Failure,%s\n", strerror(rc));
        rec->started.store(false);
        pthread_mutex_destroy(&rec->write_lock);
        pthread_mutex_destroy(&rec->sdev_lsb.lock);
        CloseEventFd(rec);
        rec->sdev_task_run_flag.store(0);
        return -1;
    }
    return 0;
}

void stop_serial_task(Serial_Task_Info* rec)
{
    if (!rec || !rec->started) return;
    // the thread looks at the flag after every wake-up, the pause before a reopen included
    rec->sdev_task_run_flag.store(0);
    SignalEventFd(rec->sdev_queue_efd);
    pthread_join(rec->sdev_task_tpid, nullptr);
    pthread_mutex_destroy(&rec->write_lock);
    pthread_mutex_destroy(&rec->sdev_lsb.lock);
    CloseEventFd(rec);
    rec->started.store(false);
}

int push_serial_data(Serial_Task_Info* rec, const uint8_t* bytes, int length)
{
    if (!rec || !rec->started || !bytes || length <= 0 || length > SERIAL_SLOT_BYTES) return -1;
    Loop_Serial_Buffer& l = rec->sdev_lsb;
    pthread_mutex_lock(&l.lock);
    if (l.is_full) {
        pthread_mutex_unlock(&l.lock);
        return -1;
    }
    memcpy(l.buf[l.w_p].buf, bytes, size_t(length));
    l.buf[l.w_p].buf_len = length;
    l.w_p = (l.w_p + 1) % SERIAL_RING_SLOTS;
    if (l.w_p == l.r_p) l.is_full = 1;
    pthread_mutex_unlock(&l.lock);
    SignalEventFd(rec->sdev_queue_efd);
    return 0;
}

int pop_serial_data(Serial_Task_Info* rec, uint8_t* buffer, int* length)
{
    if (!rec || !rec->started || !buffer || !length) return 0;
    Loop_Serial_Buffer& l = rec->sdev_lsb;
    pthread_mutex_lock(&l.lock);
    if (l.r_p == l.w_p && !l.is_full) {
        pthread_mutex_unlock(&l.lock);
        return 0;
    }
    *length = l.buf[l.r_p].buf_len;
    memcpy(buffer, l.buf[l.r_p].buf, size_t(*length));
    l.r_p = (l.r_p + 1) % SERIAL_RING_SLOTS;
    l.is_full = 0;
    int rc = l.r_p == l.w_p ? 1 : 2;
    pthread_mutex_unlock(&l.lock);
    return rc;
}

int write_serial_data_direct(Serial_Task_Info* rec, const uint8_t* bytes, int length)
{
    if (!rec || !rec->started || !bytes || length <= 0) return -1;
    pthread_mutex_lock(&rec->write_lock);
    int fd = rec->sdev_fd.load();
    int rc = fd < 0 ? -1 : WriteWholeLocked(fd, bytes, length);
    pthread_mutex_unlock(&rec->write_lock);
    return rc;
}
