/* Compiles the public header as C and calls the one function that needs no
 * port, so that the declarations are used, not only parsed. */
#include <klov32.h>

int main(void) {
    uint8_t packet[512];
    const uint8_t payload[3] = {0x61, 0x62, 0x63};
    if (klov_get_dll_version() != 100) return 1;
    if (klov_make_packet(1, TYPE_DATA, 1, payload, 3, packet, (int32_t)sizeof packet) != 11) return 1;
    return TYPE_INIT + TYPE_ACK + TYPE_RESPONSE == 5 ? 0 : 1;
}
