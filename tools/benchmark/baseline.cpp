// The benchmark's baseline: the barest modal window a Windows program can show.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    return MessageBoxA(nullptr, "Baseline.", "Baseline", MB_OK) == IDOK ? 0 : 1;
}
