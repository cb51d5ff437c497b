// Asks the platform's own trust provider whether a file's Authenticode
// signature holds, and prints its answer: trust_check FILE prints the HRESULT
// of WinVerifyTrust as 0x%08lX on one line. Exit status 0 when the answer is
// S_OK, 1 otherwise, 2 when used wrongly.
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: trust_check FILE\n");
        return 2;
    }
    WCHAR path[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, argv[1], -1, path, MAX_PATH) == 0) {
        std::fprintf(stderr, "trust_check: the path is too long\n");
        return 2;
    }

    WINTRUST_FILE_INFO file = {};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path;

    WINTRUST_DATA data = {};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    // The verification's state is kept until it is closed.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    std::printf("0x%08lX\n", static_cast<unsigned long>(result));
    return result == S_OK ? 0 : 1;
}
