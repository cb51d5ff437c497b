// For tests that put their own calloc or free in the C runtime's place.
#ifndef RUNTIME_H
#define RUNTIME_H

#include <windows.h>

// The C runtime's own function of this name, to which a replacement passes the
// calls it does not take itself.
template <typename Function> Function RuntimeFunction(const char *name)
{
    return reinterpret_cast<Function>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("msvcrt.dll"), name)));
}

#endif
