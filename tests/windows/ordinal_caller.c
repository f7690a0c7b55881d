/* A caller as Delphi and Visual Basic programs are written: it loads
 * KLOV32.dll at run time, takes each of the thirteen functions by its
 * ordinal (2 to 14) through a __stdcall function-pointer type of its own,
 * calls each with inputs whose answers are known, and reads the stack
 * pointer before and after every call. On 32-bit Windows a function that
 * does not remove its own arguments (a __cdecl export) leaves the stack
 * pointer lower by their size after the call, which shows a convention
 * mismatch before any wrong result does. It does not include klov32.h: the
 * types below are written from the documented interface, as such a caller
 * writes them.
 *
 * Before the DLL, the program checks its own stack check on a __cdecl
 * function called through a __stdcall type (32-bit only): the check must
 * see the difference, or it could not catch one in the DLL either. */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define CALLER_STDCALL __stdcall

typedef int32_t(CALLER_STDCALL *send_data_fn)(int32_t, int32_t, uint32_t, int32_t, const uint8_t *, int32_t);
typedef int32_t(CALLER_STDCALL *get_response_fn)(int32_t, uint8_t *, int32_t *, int32_t);
typedef int32_t(CALLER_STDCALL *master_initialize_fn)(int32_t);
typedef int32_t(CALLER_STDCALL *get_retries_fn)(int32_t);
typedef int32_t(CALLER_STDCALL *get_dll_version_fn)(void);
typedef int32_t(CALLER_STDCALL *get_data_fn)(int32_t, uint8_t *, int32_t *, int32_t);
typedef int32_t(CALLER_STDCALL *send_response_fn)(int32_t, const uint8_t *, int32_t);
typedef int32_t(CALLER_STDCALL *slave_initialize_fn)(int32_t, int32_t);
typedef int32_t(CALLER_STDCALL *make_packet_fn)(int32_t, int32_t, int32_t, const uint8_t *, int32_t, uint8_t *,
                                                int32_t);
typedef int32_t(CALLER_STDCALL *validate_data_fn)(int32_t, uint8_t *, int32_t *, int32_t);
typedef int32_t(CALLER_STDCALL *build_response_fn)(int32_t, const uint8_t *, int32_t, uint8_t *);
typedef int32_t(CALLER_STDCALL *is_packet_fn)(int32_t, const uint8_t *, int32_t);
typedef int32_t(CALLER_STDCALL *master_build_packet_fn)(int32_t, int32_t, uint32_t, int32_t, const uint8_t *, int32_t,
                                                        uint8_t *);

static int failures = 0;

#if defined(__i386__)
#define READ_STACK_POINTER(sp) __asm__ volatile("movl %%esp, %0" : "=r"(sp) : : "memory")
#elif defined(__x86_64__)
#define READ_STACK_POINTER(sp) __asm__ volatile("movq %%rsp, %0" : "=r"(sp) : : "memory")
#else
#error "the stack check knows x86 and x86-64 only"
#endif

/* Calls EXPR, storing its result in RESULT, and stores in SHIFT how far the
 * stack pointer moved across the call (0 when the callee kept to the
 * convention of the pointer's type). */
#define CALL_MEASURED(result, shift, expr)      \
    do {                                        \
        uintptr_t before_, after_;              \
        READ_STACK_POINTER(before_);            \
        (result) = (expr);                      \
        READ_STACK_POINTER(after_);             \
        (shift) = (intptr_t)(after_ - before_); \
    } while (0)

static void check(int ok, const char *what) {
    if (!ok) {
        printf("FAIL: %s\n", what);
        ++failures;
    }
}

/* Calls EXPR through its __stdcall type and checks the stack pointer and the
 * result (RESULT_OK is an expression over `r`). */
#define CHECKED_CALL(ordinal, name, expr, result_ok)                                                            \
    do {                                                                                                        \
        int32_t r;                                                                                              \
        intptr_t shift;                                                                                         \
        CALL_MEASURED(r, shift, expr);                                                                          \
        if (shift != 0) {                                                                                       \
            printf("FAIL: ordinal %d (%s) moved the stack pointer by %ld bytes\n", ordinal, name, (long)shift); \
            ++failures;                                                                                         \
        }                                                                                                       \
        if (!(result_ok)) {                                                                                     \
            printf("FAIL: ordinal %d (%s) returned %ld\n", ordinal, name, (long)r);                             \
            ++failures;                                                                                         \
        } else {                                                                                                \
            printf("ordinal %2d %-24s %ld, stack pointer unchanged\n", ordinal, name, (long)r);                 \
        }                                                                                                       \
    } while (0)

#if defined(__i386__)
/* A __cdecl function, to be called through a __stdcall type on purpose. */
static int32_t __attribute__((cdecl, noinline)) cdecl_sum(int32_t a, int32_t b) { return a + b; }
typedef int32_t(CALLER_STDCALL *sum_fn)(int32_t, int32_t);

static int stack_check_sees_a_mismatch(void) {
    /* volatile: the compiler must call through the pointer, not inline. */
    sum_fn volatile wrong = (sum_fn)(void (*)(void))cdecl_sum;
    int32_t r;
    intptr_t shift;
    /* The callee leaves its 8 bytes of arguments behind. */
    CALL_MEASURED(r, shift, wrong(2, 3));
    printf("self-check: a __cdecl function called as __stdcall returned %ld and moved the stack pointer by %ld\n",
           (long)r, (long)shift);
    return r == 5 && shift == -8;
}
#endif

static FARPROC by_ordinal(HMODULE dll, int ordinal) {
    FARPROC f = GetProcAddress(dll, MAKEINTRESOURCEA(ordinal));
    if (f == NULL) {
        printf("FAIL: KLOV32.dll has no ordinal %d\n", ordinal);
        ++failures;
    }
    return f;
}

#define TAKE(type, dll, ordinal) ((type)(void (*)(void))by_ordinal((dll), (ordinal)))

int main(void) {
    static const uint8_t abc[3] = {'a', 'b', 'c'};
    static const uint8_t xyz[3] = {'x', 'y', 'z'};
    /* The data packet "abc" to address 1 with sequence 1, and the response
     * "xyz" to it. */
    static const uint8_t data_abc[11] = {0x10, 0x02, 0x01, 0x11, 0x61, 0x62, 0x63, 0x31, 0x95, 0x10, 0x03};
    static const uint8_t response_xyz[11] = {0x10, 0x02, 0x01, 0x13, 0x78, 0x79, 0x7A, 0x57, 0x28, 0x10, 0x03};
    uint8_t out[512];
    uint8_t buffer[512];
    int32_t length = 0;
    int polls = 0;

#if defined(__i386__)
    check(stack_check_sees_a_mismatch(), "the stack check does not see a __cdecl function called as __stdcall");
#endif

    HMODULE dll = LoadLibraryA("KLOV32.dll");
    if (dll == NULL) {
        printf("FAIL: LoadLibrary(KLOV32.dll) failed with error %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    send_data_fn send_data = TAKE(send_data_fn, dll, 2);
    get_response_fn get_response = TAKE(get_response_fn, dll, 3);
    master_initialize_fn master_initialize = TAKE(master_initialize_fn, dll, 4);
    get_retries_fn get_retries = TAKE(get_retries_fn, dll, 5);
    get_dll_version_fn get_dll_version = TAKE(get_dll_version_fn, dll, 6);
    get_data_fn get_data = TAKE(get_data_fn, dll, 7);
    send_response_fn send_response = TAKE(send_response_fn, dll, 8);
    slave_initialize_fn slave_initialize = TAKE(slave_initialize_fn, dll, 9);
    make_packet_fn make_packet = TAKE(make_packet_fn, dll, 10);
    validate_data_fn validate_data = TAKE(validate_data_fn, dll, 11);
    build_response_fn build_response = TAKE(build_response_fn, dll, 12);
    is_packet_fn is_packet = TAKE(is_packet_fn, dll, 13);
    master_build_packet_fn master_build_packet = TAKE(master_build_packet_fn, dll, 14);
    if (failures != 0) return 1;

    CHECKED_CALL(6, "klov_get_dll_version", get_dll_version(), r == 100);

    CHECKED_CALL(10, "klov_make_packet", make_packet(1, 1, 1, abc, 3, out, (int32_t)sizeof out), r == 11);
    check(memcmp(out, data_abc, sizeof data_abc) == 0, "klov_make_packet wrote another packet");
    CHECKED_CALL(13, "is_klov_packet", is_packet(0, out, 11), r == 1);

    CHECKED_CALL(9, "klov_slave_initialize", slave_initialize(0, 1), r == 8);
    memcpy(buffer, data_abc, sizeof data_abc);
    length = (int32_t)sizeof data_abc;
    CHECKED_CALL(11, "klov_validate_data", validate_data(0, buffer, &length, (int32_t)sizeof buffer), r == 1);
    check(length == 3 && memcmp(buffer, abc, 3) == 0, "klov_validate_data did not deliver \"abc\"");
    CHECKED_CALL(12, "klov_build_response", build_response(0, xyz, 3, out), r == 11);
    check(memcmp(out, response_xyz, sizeof response_xyz) == 0, "klov_build_response wrote another packet");

    CHECKED_CALL(14, "klov_master_build_packet", master_build_packet(0, 1, 0, 0, abc, 3, out), r == 11);
    check(memcmp(out, data_abc, sizeof data_abc) == 0, "klov_master_build_packet wrote another packet");
    CHECKED_CALL(5, "klov_get_retries", get_retries(1), r == 1);

    /* The port functions over an identifier that names no port. */
    length = 77;
    CHECKED_CALL(7, "klov_get_data", get_data(-1, buffer, &length, (int32_t)sizeof buffer), r == 0);
    check(length == 0, "klov_get_data did not set the length to 0");
    CHECKED_CALL(8, "klov_send_response", send_response(-1, xyz, 3), r == 11);
    /* No retransmission and no wait: the exchange fails at the first polls. */
    CHECKED_CALL(2, "klov_send_data", send_data(-1, 2, 0, 0, abc, 3), r == 1);
    for (;;) {
        int32_t r;
        intptr_t shift;
        CALL_MEASURED(r, shift, get_response(-1, buffer, &length, (int32_t)sizeof buffer));
        check(shift == 0, "ordinal 3 (klov_get_response) moved the stack pointer");
        ++polls;
        if (r != 0) {
            check(r == -1, "klov_get_response did not report the failed exchange");
            printf("ordinal  3 %-24s %ld after %d polls, stack pointer unchanged\n", "klov_get_response", (long)r,
                   polls);
            break;
        }
        if (polls == 1000) {
            check(0, "klov_get_response did not end the exchange within 1000 polls");
            break;
        }
        Sleep(1);
    }
    /* Blocks for its three tries of 3 s each over no port, then counts
     * its two retransmissions. */
    CHECKED_CALL(4, "klov_master_initialize", master_initialize(-1), r == 0);
    CHECKED_CALL(5, "klov_get_retries", get_retries(0), r == 2);

    FreeLibrary(dll);
    if (failures != 0) {
        printf("%d checks failed\n", failures);
        return 1;
    }
    printf("all thirteen functions answered by ordinal, the stack pointer unchanged by each\n");
    return 0;
}
