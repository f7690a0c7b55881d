/*
 * Many serial lines in a libuv loop: a uv_poll_t on each line's handle
 * (klov_line_handle) and one uv_timer_t for the nearest deadline of all
 * lines (klov_line_timeout). A master on each line resets its slave, then
 * sends numbered messages and checks that each answer is the message itself
 * (a slave that echoes, such as `klov slave --echo`). Nothing waits but
 * libuv: klov_line_get_response does each line's due work without waiting.
 *
 *   uv_lines [-n EXCHANGES] [-a ADDRESS] DEVICE...
 *
 * Prints one summary line and exits 0 when every exchange on every line was
 * answered correctly, 1 otherwise, 2 for a device that does not open.
 */
#include <klov32.h>
#include <tty32.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uv.h>

enum { LINES_MAX = 1024, TIMEOUT_MS = 500, RETRIES = 3 };

struct master {
    const char *device;
    int32_t port;
    klov_line *line;
    uv_poll_t poll;
    int initialized;
    int sent;
    int answered;
    int failed;
    char message[64];
};

static struct master masters[LINES_MAX];
static int count = 0, active = 0, exchanges = 100, retransmissions = 0;
static int32_t address = 1;
static uv_timer_t deadline;

static int start_next(struct master *m) {
    if (!m->initialized) return klov_line_send_init(m->line, address, TIMEOUT_MS, RETRIES);
    if (m->sent == exchanges) return 0;
    snprintf(m->message, sizeof m->message, "message %d on %s", m->sent, m->device);
    ++m->sent;
    return klov_line_send_data(m->line, address, TIMEOUT_MS, RETRIES, (const uint8_t *)m->message,
                               (int32_t)strlen(m->message));
}

/* The due work of one line; a line whose exchanges are over leaves the loop. */
static void serve(struct master *m) {
    uint8_t answer[KLOV_RECEIVE_PAYLOAD_MAX];
    int32_t length = 0;
    int more = 1;
    const int32_t r = klov_line_get_response(m->line, answer, &length, (int32_t)sizeof answer);
    if (r == 0) return;
    if (!m->initialized) {
        m->initialized = 1;
        if (r < 0) {
            fprintf(stderr, "%s: reset: %s\n", m->device, klov_error_text(klov_line_error(m->line)));
            m->failed += exchanges;
            more = 0;
        }
    } else if (r == 1 && length == (int32_t)strlen(m->message) && memcmp(answer, m->message, (size_t)length) == 0) {
        ++m->answered;
    } else {
        fprintf(stderr, "%s: exchange %d: %s\n", m->device, m->sent - 1,
                r < 0 ? klov_error_text(klov_line_error(m->line)) : "wrong answer");
        ++m->failed;
    }
    if (more && start_next(m)) return;
    retransmissions += klov_line_get_retries(m->line, 0);
    uv_poll_stop(&m->poll);
    uv_close((uv_handle_t *)&m->poll, NULL);
    klov_line_free(m->line);
    m->line = NULL;
    if (--active == 0) {
        uv_timer_stop(&deadline);
        uv_close((uv_handle_t *)&deadline, NULL);
    }
}

static void on_deadline(uv_timer_t *timer);

/* Sets the timer to the nearest deadline of the lines still in the loop. */
static void arm_deadline(void) {
    int i;
    int32_t nearest = -1;
    if (active == 0) return;
    for (i = 0; i < count; ++i) {
        const int32_t due = masters[i].line != NULL ? klov_line_timeout(masters[i].line) : -1;
        if (due >= 0 && (nearest < 0 || due < nearest)) nearest = due;
    }
    uv_timer_stop(&deadline);
    if (nearest >= 0) uv_timer_start(&deadline, on_deadline, (uint64_t)nearest, 0);
}

static void on_deadline(uv_timer_t *timer) {
    int i;
    (void)timer;
    for (i = 0; i < count; ++i) {
        if (masters[i].line != NULL && klov_line_timeout(masters[i].line) == 0) serve(&masters[i]);
    }
    arm_deadline();
}

static void on_readable(uv_poll_t *poll, int status, int events) {
    struct master *m = poll->data;
    (void)status;
    (void)events;
    serve(m);
    arm_deadline();
}

int main(int argc, char **argv) {
    uv_loop_t *loop = uv_default_loop();
    int i, answered = 0, failed = 0;
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
            exchanges = atoi(argv[++i]);
        } else if (strcmp(argv[i], "-a") == 0 && i + 1 < argc) {
            address = atoi(argv[++i]);
        } else if (count < LINES_MAX) {
            masters[count++].device = argv[i];
        }
    }
    if (count == 0) {
        fprintf(stderr, "usage: uv_lines [-n EXCHANGES] [-a ADDRESS] DEVICE...\n");
        return 2;
    }
    uv_timer_init(loop, &deadline);
    for (i = 0; i < count; ++i) {
        struct master *m = &masters[i];
        m->port = ttyOpenPort(m->device, 115200);
        m->line = m->port >= 0 ? klov_line_new(m->port) : NULL;
        if (m->line == NULL) {
            perror(m->device);
            return 2;
        }
        /* A descriptor on POSIX; its handle does not change while the port
         * is open, so one uv_poll_t serves the line to its end. */
        uv_poll_init(loop, &m->poll, (int)klov_line_handle(m->line));
        m->poll.data = m;
        uv_poll_start(&m->poll, UV_READABLE, on_readable);
        if (start_next(m)) {
            ++active;
        } else {
            uv_close((uv_handle_t *)&m->poll, NULL);
            fprintf(stderr, "%s: %s\n", m->device, klov_error_text(klov_line_error(m->line)));
        }
    }
    if (active == 0) uv_close((uv_handle_t *)&deadline, NULL);
    arm_deadline();
    uv_run(loop, UV_RUN_DEFAULT);
    for (i = 0; i < count; ++i) {
        answered += masters[i].answered;
        failed += masters[i].failed;
        ttyClosePort(masters[i].port);
    }
    uv_loop_close(loop);
    printf("%d %s: %d of %d exchanges answered, %d failed, %d retransmissions\n", count, count == 1 ? "line" : "lines",
           answered, count * exchanges, failed, retransmissions);
    return answered == count * exchanges ? 0 : 1;
}
