// Preloaded into vde_switch and wirefilter: every datagram socket they use gets 8 MiB send
// and receive buffers. With the defaults a burst at link speed meets EAGAIN or a full queue
// on the switch's sockets and the frame is dropped, which would show up as the wire's own loss.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>

static void Raise(int fd) {
    int size = 8 << 20;
    // The FORCE forms pass net.core.[rw]mem_max, as the wire runs as root.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

int socket(int domain, int type, int protocol) {
    static int (*next)(int, int, int);
    if (next == 0)
        *(void**)&next = dlsym(RTLD_NEXT, "socket");
    int fd = next(domain, type, protocol);
    if (fd >= 0 && (type & 0xf) == SOCK_DGRAM)
        Raise(fd);
    return fd;
}

// wirefilter's plugs are modules loaded with their own symbol scope, so their socket() calls
// pass the one above; the descriptors still reach its poll() (fortified), where they are raised
// once.
static void RaisePolled(const struct pollfd* fds, nfds_t n) {
    static unsigned char seen[4096];
    for (nfds_t i = 0; i < n; ++i) {
        int fd = fds[i].fd;
        if (fd < 0 || fd >= (int)sizeof seen || seen[fd])
            continue;
        seen[fd] = 1;
        int type = 0;
        socklen_t len = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM)
            Raise(fd);
    }
}

int poll(struct pollfd* fds, nfds_t n, int timeout) {
    static int (*next)(struct pollfd*, nfds_t, int);
    if (next == 0)
        *(void**)&next = dlsym(RTLD_NEXT, "poll");
    RaisePolled(fds, n);
    return next(fds, n, timeout);
}

int __poll_chk(struct pollfd* fds, nfds_t n, int timeout, size_t size) {
    static int (*next)(struct pollfd*, nfds_t, int, size_t);
    if (next == 0)
        *(void**)&next = dlsym(RTLD_NEXT, "__poll_chk");
    RaisePolled(fds, n);
    return next(fds, n, timeout, size);
}
