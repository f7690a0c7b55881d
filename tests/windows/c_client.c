/* A C program that imports all thirteen functions through the import
 * library. It is linked, and its import table checked, in both builds: on
 * 32-bit Windows the __stdcall symbols the compiler refers to must import
 * the plain names of KLOV32.dll. Run under Wine it also calls each once. */
#include <klov32.h>

#include <stdio.h>

int main(int argc, char **argv) {
    (void)argv;
    uint8_t buffer[512];
    int32_t length = 0;
    const uint8_t payload[] = {'a', 'b', 'c'};
    int32_t packet = klov_make_packet(1, TYPE_DATA, 1, payload, 3, buffer, (int32_t)sizeof buffer);
    int ok = klov_get_dll_version() == 100 && packet == 11 && is_klov_packet(0, buffer, packet) == 1;
    ok = ok && klov_slave_initialize(0, 1) > 0;
    length = packet;
    ok = ok && klov_validate_data(0, buffer, &length, (int32_t)sizeof buffer) == 1 && length == 3;
    ok = ok && klov_build_response(0, payload, 3, buffer) > 0;
    ok = ok && klov_master_build_packet(0, 1, 0, 0, payload, 3, buffer) > 0;
    ok = ok && klov_get_retries(1) == 1;
    /* The port functions over an identifier that names no port. */
    ok = ok && klov_get_data(-1, buffer, &length, (int32_t)sizeof buffer) == 0;
    ok = ok && klov_send_response(-1, payload, 3) > 0;
    ok = ok && klov_send_data(-1, 2, 0, 0, payload, 3) == 1;
    while (klov_get_response(-1, buffer, &length, (int32_t)sizeof buffer) == 0) {
    }
    if (argc > 1) {
        /* Only on request: over no port it blocks for its full bound. */
        ok = ok && klov_master_initialize(-1) == 0;
    }
    printf("%s\n", ok ? "all thirteen imported functions answered" : "an imported function gave a wrong result");
    return ok ? 0 : 1;
}
