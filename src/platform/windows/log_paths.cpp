#include "platform/platform.hpp"

// The traffic log is switched on by the existence of this directory; the
// library has no other configuration.
namespace klov::platform {

const char *log_directory() { return "C:\\QXLOG\\KLOV"; }
const char *log_file() { return "C:\\QXLOG\\KLOV\\KLOV.LOG"; }

}  // namespace klov::platform
