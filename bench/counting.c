/* Counting wrappers: see counting.h. */
#define _GNU_SOURCE
#include "counting.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

/* Thread-local variables start at zero, so a new thread counts nothing until it switches counting
   on for itself. */
static _Thread_local int syscalls_on;
static _Thread_local int allocations_on;
/* Indexed by enum klov_bench_call; KLOV_BENCH_CALL_KINDS comes last in the enum and so gives the
   number of kinds. */
static _Thread_local unsigned long calls[KLOV_BENCH_CALL_KINDS];
static _Thread_local unsigned long allocations;

/* This and the next switch store a plain flag and do not nest: on, on, off leaves counting off.
   Switching does not clear the counts, so several counted stretches add up until
   klov_bench_reset_counts. */
void klov_bench_count_syscalls(int on) { syscalls_on = on; }
void klov_bench_count_allocations(int on) { allocations_on = on; }
/* kind indexes the array directly, so it must be one of the enumerators before
   KLOV_BENCH_CALL_KINDS. */
unsigned long klov_bench_syscalls(enum klov_bench_call kind) { return calls[kind]; }
unsigned long klov_bench_allocations(void) { return allocations; }

unsigned long klov_bench_syscalls_total(void) {
    unsigned long total = 0;
    for (int i = 0; i < KLOV_BENCH_CALL_KINDS; ++i) {
        total += calls[i];
    }
    return total;
}

/* Clears the calling thread's counts but leaves both switches as they are. */
void klov_bench_reset_counts(void) {
    memset(calls, 0, sizeof calls);
    allocations = 0;
}

/* The wrappers call this before they forward, so a call that fails is counted too. Nothing runs
   after the forwarded call, and its result and errno reach the caller unchanged. */
static void count(enum klov_bench_call kind) {
    if (syscalls_on) {
        ++calls[kind];
    }
}

/* The next definition of name, that of the C library. A function pointer is
 * copied out of dlsym's object pointer with memcpy, which ISO C allows. */
static void *next_symbol(const char *name) { return dlsym(RTLD_NEXT, name); }

/* Defines a function under the C library's own name. params is the parenthesized parameter list
   and args the matching argument list. Each wrapper has its own static pointer, looked up by the
   name as a string on the first call and reused afterwards. The lookup must ask for the next
   definition, since an ordinary one could find the wrapper itself and recurse without end. */
#define FORWARD(type, name, kind, params, args)  \
    type name params {                           \
        static type(*real) params;               \
        if (!real) {                             \
            void *symbol = next_symbol(#name);   \
            memcpy(&real, &symbol, sizeof real); \
        }                                        \
        count(kind);                             \
        return real args;                        \
    }

/* The kind given here decides which counter a call goes to. Each call adds one whatever its size,
   so a readv into three buffers is one read. __read_chk is listed because glibc's headers can turn
   read into it when _FORTIFY_SOURCE is on, and such reads would otherwise be missed. */
FORWARD(ssize_t, read, KLOV_BENCH_READ, (int fd, void *buf, size_t n), (fd, buf, n))
FORWARD(ssize_t, __read_chk, KLOV_BENCH_READ, (int fd, void *buf, size_t n, size_t len), (fd, buf, n, len))
FORWARD(ssize_t, readv, KLOV_BENCH_READ, (int fd, const struct iovec *iov, int n), (fd, iov, n))
FORWARD(ssize_t, pread, KLOV_BENCH_READ, (int fd, void *buf, size_t n, off_t at), (fd, buf, n, at))
FORWARD(ssize_t, write, KLOV_BENCH_WRITE, (int fd, const void *buf, size_t n), (fd, buf, n))
FORWARD(ssize_t, writev, KLOV_BENCH_WRITE, (int fd, const struct iovec *iov, int n), (fd, iov, n))
FORWARD(ssize_t, pwrite, KLOV_BENCH_WRITE, (int fd, const void *buf, size_t n, off_t at), (fd, buf, n, at))
FORWARD(int, poll, KLOV_BENCH_WAIT, (struct pollfd * fds, nfds_t n, int timeout), (fds, n, timeout))
FORWARD(int, ppoll, KLOV_BENCH_WAIT,
        (struct pollfd * fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask), (fds, n, timeout, mask))
FORWARD(int, select, KLOV_BENCH_WAIT, (int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout),
        (n, r, w, e, timeout))
FORWARD(int, pselect, KLOV_BENCH_WAIT,
        (int n, fd_set *r, fd_set *w, fd_set *e, const struct timespec *timeout, const sigset_t *mask),
        (n, r, w, e, timeout, mask))
FORWARD(int, nanosleep, KLOV_BENCH_WAIT, (const struct timespec *want, struct timespec *left), (want, left))
FORWARD(int, usleep, KLOV_BENCH_WAIT, (useconds_t us), (us))
FORWARD(int, sched_yield, KLOV_BENCH_WAIT, (void), ())
FORWARD(int, tcflush, KLOV_BENCH_IOCTL, (int fd, int queue), (fd, queue))
FORWARD(int, tcdrain, KLOV_BENCH_IOCTL, (int fd), (fd))
FORWARD(int, tcgetattr, KLOV_BENCH_IOCTL, (int fd, struct termios *t), (fd, t))
FORWARD(int, tcsetattr, KLOV_BENCH_IOCTL, (int fd, int when, const struct termios *t), (fd, when, t))
FORWARD(int, close, KLOV_BENCH_FILE, (int fd), (fd))
FORWARD(int, access, KLOV_BENCH_FILE, (const char *path, int mode), (path, mode))
FORWARD(int, faccessat, KLOV_BENCH_FILE, (int dir, const char *path, int mode, int flags), (dir, path, mode, flags))
FORWARD(int, stat, KLOV_BENCH_FILE, (const char *path, struct stat *st), (path, st))
FORWARD(int, lstat, KLOV_BENCH_FILE, (const char *path, struct stat *st), (path, st))
FORWARD(int, fstat, KLOV_BENCH_FILE, (int fd, struct stat *st), (fd, st))
FORWARD(int, fstatat, KLOV_BENCH_FILE, (int dir, const char *path, struct stat *st, int flags), (dir, path, st, flags))

/* The variadic calls take their optional argument as one machine word. */
#define FORWARD_VARIADIC(name, kind, first_type, second_type) \
    int name(first_type a, second_type b, ...) {              \
        static int (*real)(first_type, second_type, ...);     \
        if (!real) {                                          \
            void *symbol = next_symbol(#name);                \
            memcpy(&real, &symbol, sizeof real);              \
        }                                                     \
        va_list rest;                                         \
        va_start(rest, b);                                    \
        void *word = va_arg(rest, void *);                    \
        va_end(rest);                                         \
        count(kind);                                          \
        return real(a, b, word);                              \
    }

FORWARD_VARIADIC(ioctl, KLOV_BENCH_IOCTL, int, unsigned long)
FORWARD_VARIADIC(fcntl, KLOV_BENCH_FILE, int, int)
FORWARD_VARIADIC(fcntl64, KLOV_BENCH_FILE, int, int)
FORWARD_VARIADIC(open, KLOV_BENCH_FILE, const char *, int)
FORWARD_VARIADIC(open64, KLOV_BENCH_FILE, const char *, int)

int openat(int dir, const char *path, int flags, ...) {
    /* Written out by hand because openat has three fixed parameters before the optional one, while
       FORWARD_VARIADIC handles two. The lookup, counting and forwarding follow the same steps as
       in the macro. */
    static int (*real)(int, const char *, int, ...);
    if (!real) {
        void *symbol = next_symbol("openat");
        memcpy(&real, &symbol, sizeof real);
    }
    va_list rest;
    va_start(rest, flags);
    unsigned int mode = va_arg(rest, unsigned int);
    va_end(rest);
    count(KLOV_BENCH_FILE);
    return real(dir, path, flags, mode);
}

/* Allocation: the C library's own entry points serve every request, so the
 * counting needs no lookup that could itself allocate. operator new of the
 * C++ library allocates through malloc and is counted there. */
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);

/* Runs inside malloc and its relatives, so it must not allocate, or it would call itself through
   them. It counts requests before they are served, including those that then fail. */
static void count_allocation(void) {
    if (allocations_on) {
        ++allocations;
    }
}

void *malloc(size_t size) {
    count_allocation();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
    count_allocation();
    return __libc_calloc(count, size);
}

/* Each call counts as one allocation, even when the block only shrinks or grows in place. */
void *realloc(void *block, size_t size) {
    count_allocation();
    return __libc_realloc(block, size);
}

/* This and the next two functions all get their block from __libc_memalign; they differ only in
   how they return it. */
void *aligned_alloc(size_t alignment, size_t size) {
    count_allocation();
    return __libc_memalign(alignment, size);
}

void *memalign(size_t alignment, size_t size) {
    count_allocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **block, size_t alignment, size_t size) {
    count_allocation();
    void *got = __libc_memalign(alignment, size);
    /* posix_memalign reports failure through its return value, not through a null block. Returning
       here leaves the caller's pointer as it was. */
    if (!got) {
        return 12; /* ENOMEM */
    }
    *block = got;
    return 0;
}

/* The functions above take their blocks from the C library's heap, so they go back to it here. The
   count does not change, so it tells how many requests were made, not how many blocks are still
   held. */
void free(void *block) { __libc_free(block); }
