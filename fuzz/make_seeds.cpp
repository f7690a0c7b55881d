// Writes the seed corpora: inputs for each fuzz target laid out as the target
// reads them, around well-formed packets. Usage: fuzz_make_seeds DIR; makes
// DIR/<target>/seed-N files.
#include <klov32.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes packet(int address, int type, int sequence, const Bytes &payload) {
    Bytes out(512);
    const std::int32_t n = klov_make_packet(address, type, sequence, payload.data(),
                                            static_cast<std::int32_t>(payload.size()), out.data(), 512);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

void write(const std::string &dir, const std::string &target, int index, const Bytes &bytes) {
    const std::string folder = dir + "/" + target;
    mkdir(folder.c_str(), 0755);
    const std::string name = folder + "/seed-" + std::to_string(index);
    std::FILE *f = std::fopen(name.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    mkdir(dir.c_str(), 0755);
    const Bytes abc = {0x61, 0x62, 0x63};
    const Bytes dle(40, 0x10);
    const std::vector<Bytes> packets = {
        packet(5, TYPE_DATA, 3, {0x68, 0x65, 0x6C, 0x6C, 0x6F}),
        packet(5, TYPE_INIT, 0, {}),
        packet(5, TYPE_RESPONSE, 9, abc),
        packet(16, TYPE_DATA, 2, {0x10, 0x10}),
        packet(5, TYPE_DATA, 1, dle),
        packet(5, TYPE_ACK, 0, {}),
    };
    int i = 0;
    for (const Bytes &p : packets) {
        // buffer_receive: address 5, a validate_data call over the packet, then an is_klov_packet call.
        write(dir, "buffer_receive", i, cat(cat({0x20, 0x05, 0x00, 0x01}, p), {}));
        write(dir, "buffer_receive", 100 + i, cat({0x20, 0x05, 0x01, 0x01}, p));
        // port_receive: slave at 5, the packet arrives, then get_data; then get_response.
        Bytes port = {0x01, 0x00, 0x05, static_cast<std::uint8_t>(p.size())};
        port = cat(port, p);
        port = cat(port, {0x00, 0x00, 0x01, 0x00, 0x03});
        port = cat(port, {0x00, 0x10, 0x00, 0x01, 0x80, 0x01});
        write(dir, "port_receive", i, port);
        // log_record: a Tx frame of the packet.
        write(dir, "log_record", i, cat({0x01, 14, 3, 7, 62}, p));
        // tool_parsers: the packet as raw bytes.
        write(dir, "tool_parsers", i, p);
        ++i;
    }
    // tool_parsers: a traffic-log record and a hex capture.
    const std::string record = "Time=14:03:07.250 Tx=\x10\x02\x01" + std::string(27, ' ') +
                               " TxBytes= +016|+002|+001|+000|-004|+002|+016|+003| BytesSent=8   \n";
    write(dir, "tool_parsers", 100, Bytes(record.begin(), record.end()));
    const std::string capture = "10 02 01 11 61 62 63 31 95 10 03 # abc\n";
    write(dir, "tool_parsers", 101, Bytes(capture.begin(), capture.end()));
    // builder: fields, output size 512, the payload and its length.
    write(dir, "builder", 0, {0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x04, 0x02, 0x00, 0x61, 0x62, 0x63, 0x04, 0x00});
    write(dir, "builder", 1, cat({0x00, 0x10, 0x00, 0x01, 0x00, 0x02, 0x02, 0x00}, dle));
    return 0;
}
