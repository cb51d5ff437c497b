// For tests that put their own calloc or free in the C runtime's place: the
// runtime's own, to which a replacement passes the calls it does not take.
#ifndef RUNTIME_H
#define RUNTIME_H

#include <windows.h>

// The C runtime's function of this name. Its callers keep it in a plain static,
// not a guarded one, whose lock may itself allocate.
template <typename Function> Function RuntimeFunction(const char *name)
{
    return reinterpret_cast<Function>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("msvcrt.dll"), name)));
}

inline void *RuntimeCalloc(size_t count, size_t size)
{
    using Calloc = void *(__cdecl *)(size_t, size_t);
    static Calloc real;
    if (real == nullptr)
        real = RuntimeFunction<Calloc>("calloc");
    return real(count, size);
}

inline void RuntimeFree(void *block)
{
    using Free = void (__cdecl *)(void *);
    static Free real;
    if (real == nullptr)
        real = RuntimeFunction<Free>("free");
    real(block);
}

#endif
