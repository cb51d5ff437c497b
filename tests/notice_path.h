// Where the tests find the executable under test: one folder above their own,
// or the Windows path in the environment variable NOTICE_EXE when it is set.
#ifndef NOTICE_PATH_H
#define NOTICE_PATH_H

#include <windows.h>
#include <string>

inline std::string NoticePath()
{
    DWORD size = GetEnvironmentVariableA("NOTICE_EXE", nullptr, 0);
    if (size > 0) {
        std::string other(size, '\0');
        other.resize(GetEnvironmentVariableA("NOTICE_EXE", &other[0], size));
        return other;
    }

    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string path(self, n);
    path.erase(path.find_last_of('\\'));        // the tests' folder
    path.erase(path.find_last_of('\\') + 1);    // the build folder
    return path + "RIVuvodaVeder.exe";
}

#endif
