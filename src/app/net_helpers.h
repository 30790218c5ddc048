// Small helpers of every networking module, on the unit's one Ethernet interface "eth0".
#pragma once

#include <sys/select.h>

// select() repeated while it is interrupted by a signal; otherwise as select()
int select_ex(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout);
