/*
 * Many serial lines served by one thread with poll(): a master on each line
 * resets its slave, then sends numbered messages and checks that each answer
 * is the message itself (a slave that echoes, such as `klov slave --echo`).
 * Nothing here waits but poll(): the line's handle (klov_line_handle) is
 * what poll() watches, its deadline (klov_line_timeout) bounds the wait, and
 * klov_line_get_response does each line's due work without waiting.
 *
 *   poll_lines [-n EXCHANGES] [-a ADDRESS] DEVICE...
 *
 * Prints one summary line and exits 0 when every exchange on every line was
 * answered correctly, 1 otherwise, 2 for a device that does not open.
 */
#include <klov32.h>
#include <tty32.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { LINES_MAX = 1024, TIMEOUT_MS = 500, RETRIES = 3 };

struct master {
    const char *device;
    int32_t port;
    klov_line *line;
    int initialized; /* the slave's reset is done */
    int sent;        /* data exchanges started */
    int answered;    /* answered correctly */
    int failed;
    char message[64];
};

/* Starts the line's next exchange; 0 when it has none left. */
static int start_next(struct master *m, int32_t address, int exchanges) {
    if (!m->initialized) return klov_line_send_init(m->line, address, TIMEOUT_MS, RETRIES);
    if (m->sent == exchanges) return 0;
    snprintf(m->message, sizeof m->message, "message %d on %s", m->sent, m->device);
    ++m->sent;
    return klov_line_send_data(m->line, address, TIMEOUT_MS, RETRIES, (const uint8_t *)m->message,
                               (int32_t)strlen(m->message));
}

/* The due work of one line: 1 while its exchanges go on, 0 when it is done. */
static int serve(struct master *m, int32_t address, int exchanges) {
    uint8_t answer[KLOV_RECEIVE_PAYLOAD_MAX];
    int32_t length = 0;
    const int32_t r = klov_line_get_response(m->line, answer, &length, (int32_t)sizeof answer);
    if (r == 0) return 1;
    if (!m->initialized) {
        m->initialized = 1;
        if (r < 0) {
            fprintf(stderr, "%s: reset: %s\n", m->device, klov_error_text(klov_line_error(m->line)));
            m->failed += exchanges;
            return 0;
        }
    } else if (r == 1 && length == (int32_t)strlen(m->message) && memcmp(answer, m->message, (size_t)length) == 0) {
        ++m->answered;
    } else {
        fprintf(stderr, "%s: exchange %d: %s\n", m->device, m->sent - 1,
                r < 0 ? klov_error_text(klov_line_error(m->line)) : "wrong answer");
        ++m->failed;
    }
    return start_next(m, address, exchanges);
}

int main(int argc, char **argv) {
    static struct master masters[LINES_MAX];
    static struct pollfd fds[LINES_MAX];
    int exchanges = 100, count = 0, active = 0, i, answered = 0, failed = 0, retransmissions = 0;
    int32_t address = 1;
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
        fprintf(stderr, "usage: poll_lines [-n EXCHANGES] [-a ADDRESS] DEVICE...\n");
        return 2;
    }
    for (i = 0; i < count; ++i) {
        struct master *m = &masters[i];
        m->port = ttyOpenPort(m->device, 115200);
        m->line = m->port >= 0 ? klov_line_new(m->port) : NULL;
        if (m->line == NULL) {
            perror(m->device);
            return 2;
        }
        /* The reset first: the slave may hold an answer from an earlier run. */
        if (start_next(m, address, exchanges)) ++active;
    }
    while (active > 0) {
        int wait = -1;
        for (i = 0; i < count; ++i) {
            const int32_t due = masters[i].line != NULL ? klov_line_timeout(masters[i].line) : -1;
            fds[i].fd = masters[i].line != NULL ? (int)klov_line_handle(masters[i].line) : -1;
            fds[i].events = POLLIN;
            fds[i].revents = 0;
            if (due >= 0 && (wait < 0 || due < wait)) wait = due;
        }
        if (poll(fds, (nfds_t)count, wait) < 0) {
            perror("poll");
            return 1;
        }
        for (i = 0; i < count; ++i) {
            struct master *m = &masters[i];
            /* Ready, or its deadline has come (a retransmission, an end). */
            if (m->line == NULL || (fds[i].revents == 0 && klov_line_timeout(m->line) != 0)) continue;
            if (!serve(m, address, exchanges)) {
                retransmissions += klov_line_get_retries(m->line, 0);
                klov_line_free(m->line);
                m->line = NULL;
                --active;
            }
        }
    }
    for (i = 0; i < count; ++i) {
        answered += masters[i].answered;
        failed += masters[i].failed;
        ttyClosePort(masters[i].port);
    }
    printf("%d %s: %d of %d exchanges answered, %d failed, %d retransmissions\n", count, count == 1 ? "line" : "lines",
           answered, count * exchanges, failed, retransmissions);
    return answered == count * exchanges ? 0 : 1;
}
