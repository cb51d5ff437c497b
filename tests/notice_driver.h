// Starts a program's dialog as its own process and drives it from outside, with
// the platform's keyboard input: shared by the end-to-end tests and the benchmark.
#ifndef NOTICE_DRIVER_H
#define NOTICE_DRIVER_H

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

const DWORD kTimeout = 15000;       // for a window to show or a process to end, in ms

// Whether a window is of the dialog manager's own class, as every dialog box is.
inline bool IsDialog(HWND hwnd)
{
    char name[16] = {};
    return GetClassNameA(hwnd, name, sizeof name) && std::string(name) == "#32770";
}

// One started copy of an executable; ended by force if a test leaves it running.
class Process {
public:
    explicit Process(const std::string &path, const std::string &arguments = "")
    {
        std::string commandLine = "\"" + path + "\"" + (arguments.empty() ? "" : " " + arguments);
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        started_ = CreateProcessA(path.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0,
                                  nullptr, nullptr, &si, &pi_);
    }
    ~Process()
    {
        if (!started_)
            return;
        if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT)
            TerminateProcess(pi_.hProcess, 1);
        CloseHandle(pi_.hThread);
        CloseHandle(pi_.hProcess);
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    bool Started() const { return started_; }

    // The process's visible dialog, or null if none shows before the timeout
    // or the process ends first.
    HWND Window(DWORD timeout = kTimeout) const
    {
        const ULONGLONG deadline = GetTickCount64() + timeout;
        do {
            HWND found = VisibleDialog();
            if (found || WaitForSingleObject(pi_.hProcess, 1) == WAIT_OBJECT_0)
                return found;
        } while (GetTickCount64() < deadline);
        return nullptr;
    }

    // The exit status, or STILL_ACTIVE if the process is still running after timeout.
    DWORD Exit(DWORD timeout = kTimeout) const
    {
        DWORD status = STILL_ACTIVE;
        if (WaitForSingleObject(pi_.hProcess, timeout) == WAIT_OBJECT_0)
            GetExitCodeProcess(pi_.hProcess, &status);
        return status;
    }

    // Why no window came, for a test's failure message: the process still runs,
    // ended with a status, or crashed (a status that is an exception code).
    std::string Ending() const
    {
        char text[80];
        const DWORD status = Exit(0);
        if (status == STILL_ACTIVE)
            return "the process is still running";
        std::snprintf(text, sizeof text, "the process %s 0x%08lX",
                      (status & 0xF0000000) == 0xC0000000 ? "crashed with exception"
                                                          : "ended with status",
                      status);
        return text;
    }

    DWORD ThreadId() const { return pi_.dwThreadId; }

private:
    HWND VisibleDialog() const
    {
        struct Search {
            DWORD pid;
            HWND found;
            static BOOL CALLBACK Each(HWND hwnd, LPARAM param)
            {
                Search *s = reinterpret_cast<Search *>(param);
                DWORD pid = 0;
                GetWindowThreadProcessId(hwnd, &pid);
                if (pid == s->pid && IsWindowVisible(hwnd) && IsDialog(hwnd)) {
                    s->found = hwnd;
                    return FALSE;
                }
                return TRUE;
            }
        } search = {pi_.dwProcessId, nullptr};
        EnumWindows(Search::Each, reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

    PROCESS_INFORMATION pi_ = {};
    BOOL started_ = FALSE;
};

inline std::string WindowText(HWND hwnd)
{
    char text[2048] = {};
    GetWindowTextA(hwnd, text, sizeof text);
    return text;
}

inline HWND FocusOf(DWORD threadId)
{
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    return GetGUIThreadInfo(threadId, &info) ? info.hwndFocus : nullptr;
}

// Makes a window the one that receives keyboard input; false if it has not come
// within two seconds.
inline bool BringForward(HWND hwnd)
{
    const ULONGLONG deadline = GetTickCount64() + 2000;
    SetForegroundWindow(hwnd);
    while (GetForegroundWindow() != hwnd && GetTickCount64() < deadline)
        Sleep(20);
    return GetForegroundWindow() == hwnd;
}

// Presses the keys of a chord in order and releases them in reverse, then lets
// the window take them in for settle ms before anything else is asked of it.
inline void Press(const std::vector<WORD> &chord, DWORD settle = 200)
{
    std::vector<INPUT> inputs;
    for (WORD key : chord) {
        INPUT in = {};
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = key;
        inputs.push_back(in);
    }
    for (auto key = chord.rbegin(); key != chord.rend(); ++key) {
        INPUT in = {};
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = *key;
        in.ki.dwFlags = KEYEVENTF_KEYUP;
        inputs.push_back(in);
    }
    SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    Sleep(settle);
}

#endif
