/* Entry point: shows the notice and exits with its result. */
#include <windows.h>

#include "notice.h"
#include "resource.h"

/* Runs the notice modally; its result (0, or -1 if it cannot be shown) is the exit status. */
int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nCmdShow)
{
    (void)hPrevInstance;
    (void)lpCmdLine;
    (void)nCmdShow;

    return static_cast<int>(DialogBoxParamA(hInstance, MAKEINTRESOURCEA(IDD_NOTICE),
                                            nullptr, NoticeDlgProc, 0));
}
