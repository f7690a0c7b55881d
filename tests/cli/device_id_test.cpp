// The USB ids and serial numbers that klov ports reads from the device ids
// of Windows serial ports.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "device_id.hpp"

namespace {

using klov::tool::parse_device_id;

// Runs a table of Windows device ids through parse_device_id and compares the five fields of each
// result with the row. An id or serial that must not be reported is std::nullopt, so a missing
// value stays distinct from an empty string.
struct Case {
    const char *name;
    const char *id;
    bool usb;
    bool composite_interface;
    std::optional<std::string> vendor;
    std::optional<std::string> product;
    std::optional<std::string> serial;
};

// In these rows a last part holding '&', such as 5&2E8C4B2&0&2, gives no serial, while A50285BIA
// under FTDIBUS gives A50285BI. The fields are judged apart: 04G3 is not hex and 60 is too short,
// yet the serial X is still reported.
const Case CASES[] = {
    {"usb_device_with_serial", "USB\\VID_0403&PID_6001\\A50285BI", true, false, "0403", "6001", "A50285BI"},
    {"ids_in_lower_case", "usb\\vid_10c4&pid_ea60\\0001", true, false, "10c4", "ea60", "0001"},
    {"made_up_instance_is_no_serial", "USB\\VID_1A86&PID_7523\\5&2E8C4B2&0&2", true, false, "1a86", "7523",
     std::nullopt},
    {"interface_of_composite_device", "USB\\VID_2341&PID_0043&MI_00\\6&1A2B3C&0&0000", true, true, "2341", "0043",
     std::nullopt},
    {"ftdi_driver_port_letter_dropped", "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", true, false, "0403", "6001",
     "A50285BI"},
    {"legacy_port_is_not_usb", "ACPI\\PNP0501\\0", false, false, std::nullopt, std::nullopt, std::nullopt},
    {"empty", "", false, false, std::nullopt, std::nullopt, std::nullopt},
    {"bad_hex_is_no_id", "USB\\VID_04G3&PID_60\\X", true, false, std::nullopt, std::nullopt, "X"},
};

TEST(device_id, reads_what_windows_ids_tell) {
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        const auto got = parse_device_id(c.id);
        EXPECT_EQ(got.usb, c.usb);
        EXPECT_EQ(got.composite_interface, c.composite_interface);
        EXPECT_EQ(got.vendor, c.vendor);
        EXPECT_EQ(got.product, c.product);
        EXPECT_EQ(got.serial, c.serial);
    }
}

}  // namespace
