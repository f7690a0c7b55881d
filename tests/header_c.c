/* Compiles the public header as C and calls the one function that needs no
 * port, so that the declarations are used, not only parsed. The size
 * constants are usable as array sizes and say what the builder does. */
#include <klov32.h>

typedef char packet_max_is_512[KLOV_PACKET_MAX == 512 ? 1 : -1];
typedef char receive_payload_below_payload[KLOV_RECEIVE_PAYLOAD_MAX + 1 == KLOV_PAYLOAD_MAX ? 1 : -1];

int main(void) {
    uint8_t packet[KLOV_PACKET_MAX];
    uint8_t payload[KLOV_PAYLOAD_MAX + 1];
    for (int i = 0; i < KLOV_PAYLOAD_MAX + 1; ++i) payload[i] = 0x41;
    if (klov_get_dll_version() != 100) return 1;
    if (klov_make_packet(1, TYPE_DATA, 1, payload, 3, packet, (int32_t)sizeof packet) != 11) return 1;
    /* The longest payload a builder takes, and one more that it refuses. */
    if (klov_make_packet(1, TYPE_DATA, 1, payload, KLOV_PAYLOAD_MAX, packet, (int32_t)sizeof packet) !=
        KLOV_PAYLOAD_MAX + 8)
        return 1;
    if (klov_make_packet(1, TYPE_DATA, 1, payload, KLOV_PAYLOAD_MAX + 1, packet, (int32_t)sizeof packet) != -1)
        return 1;
    return TYPE_INIT + TYPE_ACK + TYPE_RESPONSE == 5 ? 0 : 1;
}
