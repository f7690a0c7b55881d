// The serial ports of a Windows machine. The names come from what Windows
// maps (the DOS device names COMn, which also holds ports that no device
// manager record describes, as Wine's mapped ones) and from the registry's
// SERIALCOMM map; what Windows knows of each device comes from the device
// manager (SetupAPI): its friendly name, maker, driver service, location
// and, for a USB adapter, vendor and product id and the serial number.
#include <windows.h>
// windows.h first: the device headers build on it; initguid.h makes
// devguid.h define the class GUIDs it declares.
#include <cfgmgr32.h>
#include <devguid.h>
#include <initguid.h>
#include <setupapi.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <vector>

#include "core/windows/text.hpp"
#include "device_id.hpp"
#include "port_list.hpp"

namespace klov::tool {

namespace {

// COM1 to COM256: "COM" and digits, in any case, as upper case.
std::optional<std::string> com_name(const std::wstring &name) {
    if (name.size() < 4 || name.size() > 6) return std::nullopt;
    if (std::towupper(name[0]) != L'C' || std::towupper(name[1]) != L'O' || std::towupper(name[2]) != L'M') {
        return std::nullopt;
    }
    if (name.find_first_not_of(L"0123456789", 3) != std::wstring::npos || name[3] == L'0') return std::nullopt;
    return "COM" + utf8_text(name.substr(3));
}

int com_number(const std::string &path) { return std::stoi(path.substr(3)); }

void add_dos_devices(std::map<std::string, serial_device> &ports) {
    std::vector<wchar_t> names(65536);
    const DWORD length = QueryDosDeviceW(nullptr, names.data(), static_cast<DWORD>(names.size()));
    for (DWORD at = 0; at < length && names[at] != L'\0';) {
        const std::wstring name(&names[at]);
        at += static_cast<DWORD>(name.size()) + 1;
        if (const auto com = com_name(name)) ports[*com].path = *com;
    }
}

void add_serialcomm(std::map<std::string, serial_device> &ports) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return;
    }
    for (DWORD index = 0;; ++index) {
        wchar_t value_name[256];
        wchar_t data[64];
        DWORD name_size = 256;
        DWORD data_size = sizeof data;
        DWORD type = 0;
        const LONG result = RegEnumValueW(key, index, value_name, &name_size, nullptr, &type,
                                          reinterpret_cast<BYTE *>(data), &data_size);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result != ERROR_SUCCESS || type != REG_SZ) continue;
        data[std::min<DWORD>(data_size / sizeof(wchar_t), 63)] = L'\0';
        if (const auto com = com_name(data)) ports[*com].path = *com;
    }
    RegCloseKey(key);
}

std::optional<std::string> registry_property(HDEVINFO set, SP_DEVINFO_DATA &device, DWORD property) {
    wchar_t buffer[1024];
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE *>(buffer),
                                           sizeof buffer - sizeof(wchar_t), nullptr)) {
        return std::nullopt;
    }
    buffer[1023] = L'\0';
    const std::string text = utf8_text(buffer);
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> port_name_of(HDEVINFO set, SP_DEVINFO_DATA &device) {
    const HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return std::nullopt;
    wchar_t name[64] = {};
    DWORD size = sizeof name - sizeof(wchar_t);
    DWORD type = 0;
    const LONG result = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE *>(name), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    return com_name(name);
}

std::string device_id(DEVINST instance) {
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (CM_Get_Device_IDW(instance, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
    return utf8_text(id);
}

// The USB ids and serial number of the adapter behind a port: the port's
// own device id or one of its parents' names the USB device (the interface
// of a composite device names none, and its parent is the device).
void add_usb(DEVINST instance, serial_device &port) {
    for (int up = 0; up < 3; ++up) {
        const usb_device_id id = parse_device_id(device_id(instance));
        if (id.usb) {
            port.usb_vendor = id.vendor;
            port.usb_product = id.product;
            if (!id.composite_interface) {
                port.serial = id.serial;
                return;
            }
        }
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, instance, 0) != CR_SUCCESS) return;
        instance = parent;
    }
}

void add_device_manager(std::map<std::string, serial_device> &ports) {
    const HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        const auto name = port_name_of(set, device);
        if (!name) continue;
        serial_device &port = ports[*name];
        port.path = *name;
        port.friendly_name = registry_property(set, device, SPDRP_FRIENDLYNAME);
        port.manufacturer = registry_property(set, device, SPDRP_MFG);
        port.driver = registry_property(set, device, SPDRP_SERVICE).value_or(std::string());
        port.location = registry_property(set, device, SPDRP_LOCATION_INFORMATION);
        add_usb(device.DevInst, port);
    }
    SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

std::vector<serial_device> find_ports(const std::string &) {
    std::map<std::string, serial_device> found;
    add_dos_devices(found);
    add_serialcomm(found);
    add_device_manager(found);
    std::vector<serial_device> ports;
    for (auto &entry : found) ports.push_back(std::move(entry.second));
    // COM3 before COM10.
    std::sort(ports.begin(), ports.end(),
              [](const serial_device &a, const serial_device &b) { return com_number(a.path) < com_number(b.path); });
    return ports;
}

}  // namespace klov::tool
