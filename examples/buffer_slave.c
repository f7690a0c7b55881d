/*
 * A slave over caller buffers: the application reads the port itself, hands
 * each frame it read to klov_validate_data and writes the answer itself.
 *
 * klov_validate_data gives 1 for an initialize (with length 0), for a
 * repeat (the payload once more) and for new data alike. The application
 * tells them apart by the frame it handed over, whose type and sequence
 * number klov_find_frame reads, with the rule the library applies:
 *
 *   TYPE_INIT          an initialize: the sequence numbers start again at 0;
 *                      answer with klov_build_response(port, NULL, 0, out),
 *                      the acknowledgement the master waits for (an answer
 *                      with data is not one)
 *   the sequence number last accepted (0 after klov_slave_initialize or an
 *   initialize)        a repeat: the master did not get the answer; send the
 *                      last answer again, and do not take the payload again
 *   any other          new data: take it and answer it
 *
 * (A program on the per-line API asks klov_line_packet_kind instead.)
 *
 *   klov_example_buffer_slave DEVICE COUNT
 *
 * Serves address 1 on DEVICE at 9600 baud, answers each new payload with
 * the payload reversed, prints one line per packet taken and exits 0 after
 * COUNT new payloads.
 */
#include <klov32.h>
#include <tty32.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { ADDRESS = 1 };

/* Bytes read and not yet framed: room for two of the longest packets. */
static uint8_t wire[2 * KLOV_PACKET_MAX];
static int32_t held;

static int send_all(int32_t port, const uint8_t *bytes, int32_t length) {
    return ttyWriteCommBlock(port, bytes, length) == length;
}

int main(int argc, char **argv) {
    uint8_t answer[KLOV_PACKET_MAX];
    int32_t answer_length = 0;
    int last_sequence = 0;
    int taken = 0;
    int count;
    int32_t port;

    if (argc != 3) {
        fprintf(stderr, "usage: %s DEVICE COUNT\n", argv[0]);
        return 2;
    }
    count = atoi(argv[2]);
    port = ttyOpenPort(argv[1], 9600);
    if (port < 0) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    klov_slave_initialize(port, ADDRESS);
    printf("slave at address %d on %s, ready\n", ADDRESS, argv[1]);
    fflush(stdout);

    while (taken < count) {
        klov_wire_frame frame;
        int32_t cell, end;
        if (ttyWaitInQue(port, 1000) < 0) {
            fprintf(stderr, "%s: device lost\n", argv[1]);
            return 1;
        }
        while (held < (int32_t)sizeof wire && ttyReadCommByte(port, &cell) == 1) wire[held++] = (uint8_t)cell;

        while ((end = klov_find_frame(wire, held, 0, &frame)) > 0) {
            uint8_t buffer[KLOV_PACKET_MAX];
            int32_t length = frame.size;
            memcpy(buffer, wire + frame.offset, (size_t)frame.size);
            memmove(wire, wire + end, (size_t)(held - end));
            held -= end;
            if (klov_validate_data(port, buffer, &length, (int32_t)sizeof buffer) != 1) continue;

            if (frame.type == TYPE_INIT) {
                last_sequence = 0;
                answer_length = klov_build_response(port, NULL, 0, answer);
                printf("initialize: acknowledged, sequence numbers start again\n");
            } else if (frame.sequence == last_sequence) {
                /* answer still holds the answer to this packet. */
                printf("repeat of sequence %d: the last answer sent again\n", (int)frame.sequence);
            } else {
                uint8_t reversed[KLOV_RECEIVE_PAYLOAD_MAX];
                int32_t i;
                last_sequence = frame.sequence;
                for (i = 0; i < length; ++i) reversed[i] = buffer[length - 1 - i];
                answer_length = klov_build_response(port, reversed, length, answer);
                printf("new, sequence %d: %d bytes |%.*s|\n", (int)frame.sequence, (int)length, (int)length,
                       (const char *)buffer);
                ++taken;
            }
            fflush(stdout);
            if (answer_length > 0 && !send_all(port, answer, answer_length)) {
                fprintf(stderr, "%s: the answer could not be written\n", argv[1]);
                return 1;
            }
        }
        /* Bytes that never make a frame are dropped once the room is full. */
        if (held == (int32_t)sizeof wire) held = 0;
    }
    ttyClosePort(port);
    return 0;
}
