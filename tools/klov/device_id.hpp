// What the device instance id of a Windows serial port tells of the USB
// adapter behind it. Kept apart from the Windows port listing, which calls
// it, so that it is tested on every build.
#pragma once

#include <optional>
#include <string>

namespace klov::tool {

struct usb_device_id {
    // The id names a USB device (USB\...) or a port of FTDI's own driver
    // (FTDIBUS\...).
    bool usb = false;
    // The id names one interface of a composite device (&MI_nn): the
    // adapter's serial number is its parent's.
    bool composite_interface = false;
    std::optional<std::string> vendor;   // "0403", lower case
    std::optional<std::string> product;  // "6001"
    std::optional<std::string> serial;
};

// USB\VID_0403&PID_6001\A50285BI: vendor, product and serial number; an
// id part with '&' is one that Windows made up for a device without a
// serial number, and gives none. USB\VID_2341&PID_0043&MI_00\6&1A2B3C&0&0000:
// an interface. FTDIBUS\VID_0403+PID_6001+A50285BIA\0000: FTDI's driver
// puts the serial number with a port letter after it. Anything else: not
// USB.
usb_device_id parse_device_id(const std::string &id);

}  // namespace klov::tool
