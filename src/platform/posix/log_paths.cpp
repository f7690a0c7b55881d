#include "platform/platform.hpp"

// The log directory is fixed when the library is built (CMake cache variable
// KLOV_LOG_DIR); the library has no runtime configuration.
#ifndef KLOV_LOG_DIR
#define KLOV_LOG_DIR "/var/log/QXLOG/KLOV"
#endif

namespace klov::platform {

const char *log_directory() { return KLOV_LOG_DIR; }
const char *log_file() { return KLOV_LOG_DIR "/KLOV.LOG"; }

}  // namespace klov::platform
