/*
 * Counters for the benchmark processes: system calls made through the C
 * library's wrappers, and heap allocations. Both count only on the calling
 * thread and only while counting is switched on, so a benchmark switches
 * them on around exactly the calls it wants to charge.
 *
 * The wrappers are defined in the benchmark executable itself; the dynamic
 * linker binds the shared libraries' calls (libtty32, libklov32, libmodbus)
 * to them before the C library's, and each forwards to the C library.
 */
#ifndef KLOV_BENCH_COUNTING_H
#define KLOV_BENCH_COUNTING_H

#ifdef __cplusplus
extern "C" {
#endif

enum klov_bench_call {
    KLOV_BENCH_READ,  /* read, readv, pread */
    KLOV_BENCH_WRITE, /* write, writev, pwrite */
    KLOV_BENCH_IOCTL, /* ioctl, and the termios calls built on it */
    KLOV_BENCH_WAIT,  /* poll, ppoll, select, pselect, sleeps, sched_yield */
    KLOV_BENCH_FILE,  /* open, close, stat, access, fcntl */
    KLOV_BENCH_CALL_KINDS
};

void klov_bench_count_syscalls(int on);
void klov_bench_count_allocations(int on);
/* Counts so far on this thread; klov_bench_reset_counts sets them to 0. */
unsigned long klov_bench_syscalls(enum klov_bench_call kind);
unsigned long klov_bench_syscalls_total(void);
unsigned long klov_bench_allocations(void);
void klov_bench_reset_counts(void);

#ifdef __cplusplus
}
#endif

#endif
