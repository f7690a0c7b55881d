// The Windows back end's own view of the stop requests, for the waits of
// the other Windows files.
#pragma once

#include <windows.h>

namespace klov::tool {

// A manual-reset event that is set from the first stop request on, for a
// wait beside the handles it waits for: a stop that comes just before the
// wait begins ends it too. Null before install_stop_handlers.
HANDLE stop_event();

}  // namespace klov::tool
