/* Builds a few packets with klov_make_packet, prints them in hex, and
 * decodes each one back with klov_validate_data, as a slave that does its
 * own serial input and output would. */
#include <klov32.h>

#include <stdio.h>
#include <string.h>

struct example {
    const char *what;
    int32_t address, type, sequence;
    const char *payload;
    int32_t length;
};

static void print_hex(const char *label, const uint8_t *bytes, int32_t count) {
    printf("  %-8s", label);
    for (int32_t i = 0; i < count; ++i) printf(" %02X", bytes[i]);
    printf("\n");
}

int main(void) {
    static const struct example examples[] = {
        {"data to 1, seq 1, \"abc\"", 1, TYPE_DATA, 1, "abc", 3},
        {"init to 1", 1, TYPE_INIT, 0, "", 0},
        {"ack from 5", 5, TYPE_ACK, 0, "", 0},
        {"response from 5, seq 7, \"OK\"", 5, TYPE_RESPONSE, 7, "OK", 2},
        {"data to 1, payload 64 (C0 is FF)", 1, TYPE_DATA, 1, "\x64", 1},
        {"data to 1, payload 67 38 (C0 is DLE)", 1, TYPE_DATA, 1, "\x67\x38", 2},
        {"data to 16, seq 2, payload 10 10", 16, TYPE_DATA, 2, "\x10\x10", 2},
    };
    int failures = 0;
    for (size_t i = 0; i < sizeof examples / sizeof examples[0]; ++i) {
        const struct example *e = &examples[i];
        uint8_t packet[KLOV_PACKET_MAX];
        const int32_t n = klov_make_packet(e->address, e->type, e->sequence, (const uint8_t *)e->payload, e->length,
                                           packet, (int32_t)sizeof packet);
        printf("%s\n", e->what);
        if (n < 0) {
            printf("  refused\n");
            ++failures;
            continue;
        }
        print_hex("packet", packet, n);

        /* Decode it back as the slave at the packet's address. */
        uint8_t buffer[KLOV_PACKET_MAX];
        int32_t length = n;
        memcpy(buffer, packet, (size_t)n);
        klov_slave_initialize(0, e->address);
        const int valid = is_klov_packet(0, packet, n);
        const int32_t found = klov_validate_data(0, buffer, &length, (int32_t)sizeof buffer);
        if (e->type == TYPE_ACK) {
            /* A slave does not accept acknowledgements; is_klov_packet still
             * says the bytes are a valid packet. */
            printf("  valid    %s (an ack is not data for a slave)\n", valid ? "yes" : "no");
            failures += valid ? 0 : 1;
            continue;
        }
        print_hex("payload", buffer, found ? length : 0);
        const int same = found && length == e->length && memcmp(buffer, e->payload, (size_t)length) == 0;
        printf("  valid    %s, payload %s\n", valid ? "yes" : "no", same ? "matches" : "DIFFERS");
        failures += valid && same ? 0 : 1;
    }
    printf("%s\n", failures == 0 ? "all packets decoded back to what was built" : "some packets did not decode back");
    return failures == 0 ? 0 : 1;
}
