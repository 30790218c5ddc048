#include "app/net_helpers.h"

#include <cerrno>

int select_ex(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout)
{
    for (;;) {
        int rc = select(nfds, readfds, writefds, exceptfds, timeout);
        if (rc >= 0 || errno != EINTR) return rc;
    }
}
