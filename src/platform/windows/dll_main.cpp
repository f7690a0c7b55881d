#include <windows.h>

// The library keeps its state in static records that hold their starting
// values from the moment the image is mapped, so loading and unloading need
// no work: every notification is answered with success.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD /*reason*/, LPVOID /*reserved*/) { return TRUE; }
