/* A program that uses the installed library the way an application would:
 * it includes the installed header, links the installed library and checks
 * a packet and the version. */
#include <klov32.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    static const uint8_t payload[3] = {0x61, 0x62, 0x63};
    static const uint8_t expected[11] = {0x10, 0x02, 0x01, 0x11, 0x61, 0x62, 0x63, 0x31, 0x95, 0x10, 0x03};
    uint8_t packet[512];
    int32_t length;

    if (klov_get_dll_version() != 100) {
        fprintf(stderr, "klov_get_dll_version() is %d, not 100\n", (int)klov_get_dll_version());
        return 1;
    }
    length = klov_make_packet(1, TYPE_DATA, 1, payload, (int32_t)sizeof payload, packet, (int32_t)sizeof packet);
    if (length != (int32_t)sizeof expected || memcmp(packet, expected, sizeof expected) != 0) {
        fprintf(stderr, "klov_make_packet gave %d bytes, not the expected packet\n", (int)length);
        return 1;
    }
    if (is_klov_packet(0, packet, length) != 1) {
        fprintf(stderr, "is_klov_packet refused the packet just built\n");
        return 1;
    }
    printf("consumer: version %d, packet of %d bytes\n", (int)klov_get_dll_version(), (int)length);
    return 0;
}
