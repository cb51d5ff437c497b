// Where the tests find the executable under test: one folder above their own,
// or the Windows path in the environment variable NOTICE_EXE when it is set.
#ifndef NOTICE_PATH_H
#define NOTICE_PATH_H

#include <windows.h>
#include <string>

inline std::string NoticePath()
{
    char other[MAX_PATH];
    DWORD length = GetEnvironmentVariableA("NOTICE_EXE", other, MAX_PATH);
    if (length > 0 && length < MAX_PATH)
        return std::string(other, length);

    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string path(self, n);
    path.erase(path.find_last_of('\\'));        // the tests' folder
    path.erase(path.find_last_of('\\') + 1);    // the build folder
    return path + "RIVuvodaVeder.exe";
}

#endif
