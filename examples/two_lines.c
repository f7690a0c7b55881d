/*
 * Two serial lines served from one process, a thread per role: on each line
 * a master thread sends numbered messages through klov_line_exchange and a
 * slave thread, at the other end of the same line, answers each with the
 * message in capitals. Each role has a line context of its own, so the two
 * lines (and the two ends of one line) share nothing.
 *
 *   two_lines MASTER_1 SLAVE_1 MASTER_2 SLAVE_2
 *
 * MASTER_n and SLAVE_n are the two ends of line n, for example the two
 * devices of a `klov line`. Prints one line per line served and exits 0
 * when every exchange was answered correctly.
 */
#include <klov32.h>
#include <tty32.h>

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

enum { EXCHANGES = 20, ADDRESS = 7 };

struct role {
    const char *device;
    int32_t port;
    klov_line *line;
    int answered; /* master: exchanges answered correctly */
    int failed;
    atomic_int stop; /* slave: set by main when its master is done */
};

static void *master_thread(void *arg) {
    struct role *m = arg;
    char message[32], expected[32];
    uint8_t answer[KLOV_RECEIVE_PAYLOAD_MAX];
    int32_t length = 0;
    int i;
    /* Reset the slave's numbering first: it may hold an answer from an
     * earlier run. */
    klov_line_send_init(m->line, ADDRESS, 500, 2);
    while (klov_line_get_response(m->line, NULL, &length, 0) == 0) ttyWaitInQue(m->port, 10);
    for (i = 0; i < EXCHANGES; ++i) {
        size_t k;
        snprintf(message, sizeof message, "message %d from %s", i, m->device);
        for (k = 0; message[k] != '\0'; ++k)
            expected[k] = (char)(message[k] >= 'a' && message[k] <= 'z' ? message[k] - 'a' + 'A' : message[k]);
        expected[k] = '\0';
        if (klov_line_exchange(m->line, ADDRESS, (const uint8_t *)message, (int32_t)strlen(message), answer, &length,
                               (int32_t)sizeof answer, 500, 3) == 1 &&
            length == (int32_t)strlen(expected) && memcmp(answer, expected, (size_t)length) == 0) {
            ++m->answered;
        } else {
            fprintf(stderr, "%s: exchange %d: %s\n", m->device, i, klov_error_text(klov_line_error(m->line)));
            ++m->failed;
        }
    }
    return NULL;
}

static void *slave_thread(void *arg) {
    struct role *s = arg;
    uint8_t buffer[KLOV_RECEIVE_PAYLOAD_MAX];
    int32_t length = 0;
    klov_line_slave_initialize(s->line, ADDRESS);
    while (!atomic_load(&s->stop)) {
        /* Wait in the kernel for bytes, at most 50 ms so that stop is seen. */
        if (ttyWaitInQue(s->port, 50) < 0) break;
        while (klov_line_get_data(s->line, buffer, &length, (int32_t)sizeof buffer) == 1) {
            int32_t k;
            for (k = 0; k < length; ++k)
                if (buffer[k] >= 'a' && buffer[k] <= 'z') buffer[k] = (uint8_t)(buffer[k] - 'a' + 'A');
            klov_line_send_response(s->line, buffer, length);
        }
        if (klov_line_error(s->line) == KLOV_ERR_DEVICE_LOST) break;
    }
    return NULL;
}

int main(int argc, char **argv) {
    struct role roles[4];
    pthread_t threads[4];
    int i, status = 0;
    if (argc != 5) {
        fprintf(stderr, "usage: two_lines MASTER_1 SLAVE_1 MASTER_2 SLAVE_2\n");
        return 2;
    }
    memset(roles, 0, sizeof roles);
    for (i = 0; i < 4; ++i) {
        roles[i].device = argv[i + 1];
        roles[i].port = ttyOpenPort(argv[i + 1], 115200);
        roles[i].line = roles[i].port >= 0 ? klov_line_new(roles[i].port) : NULL;
        if (roles[i].line == NULL) {
            fprintf(stderr, "cannot open %s\n", argv[i + 1]);
            return 2;
        }
    }
    /* Slaves (odd roles) first, then the masters (even roles). */
    for (i = 3; i >= 0; --i) pthread_create(&threads[i], NULL, i % 2 ? slave_thread : master_thread, &roles[i]);
    for (i = 0; i < 4; i += 2) {
        pthread_join(threads[i], NULL);
        atomic_store(&roles[i + 1].stop, 1);
        pthread_join(threads[i + 1], NULL);
        printf("line %d: %d of %d exchanges answered, %d retransmissions\n", i / 2 + 1, roles[i].answered, EXCHANGES,
               (int)klov_line_get_retries(roles[i].line, 0));
        if (roles[i].answered != EXCHANGES) status = 1;
    }
    for (i = 0; i < 4; ++i) {
        klov_line_free(roles[i].line);
        ttyClosePort(roles[i].port);
    }
    return status;
}
