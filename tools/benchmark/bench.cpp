// Times the notice against a bare MessageBoxA program, in alternating runs:
// launch until the window shows, Enter until the process has ended, and size.
// Usage: bench NOTICE.exe BASELINE.exe [RUNS]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "notice_driver.h"

namespace {

double Now()
{
    static LARGE_INTEGER frequency;
    if (frequency.QuadPart == 0)
        QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return 1000.0 * now.QuadPart / frequency.QuadPart;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Program {
    const char *name;
    std::string path;
    std::vector<double> show, close;
    DWORD size;
};

// One run: launch, wait for the window, bring it forward, press Enter, wait for the end.
bool RunOnce(Program &p)
{
    double start = Now();
    Process process(p.path);
    HWND hwnd = process.Window();
    double shown = Now();
    if (hwnd == nullptr || !BringForward(hwnd))
        return false;
    Sleep(300);     // the window settles before the key
    double key = Now();
    Press({VK_RETURN}, 0);
    if (process.Exit() != 0)
        return false;
    p.show.push_back(shown - start);
    p.close.push_back(Now() - key);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench NOTICE.exe BASELINE.exe [RUNS]\n");
        return 2;
    }
    const int runs = argc > 3 ? std::atoi(argv[3]) : 15;
    Program programs[2] = {{"notice", argv[1], {}, {}, 0}, {"baseline", argv[2], {}, {}, 0}};
    for (Program &p : programs) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExA(p.path.c_str(), GetFileExInfoStandard, &data)) {
            std::fprintf(stderr, "no such file: %s\n", p.path.c_str());
            return 2;
        }
        p.size = data.nFileSizeLow;
        RunOnce(p);     // a first, unmeasured run of each warms the caches
        p.show.clear();
        p.close.clear();
    }
    for (int i = 0; i < runs; ++i)
        for (Program &p : programs)
            if (!RunOnce(p)) {
                std::fprintf(stderr, "%s did not show, close or exit with 0\n", p.name);
                return 1;
            }

    const Program &n = programs[0], &b = programs[1];
    std::printf("%d alternating runs of each under Wine; medians, times in ms\n\n", runs);
    std::printf("%-28s %10s %10s %8s\n", "", "notice", "baseline", "ratio");
    std::printf("%-28s %10.1f %10.1f %8.2f\n", "launch until window shows",
                Median(n.show), Median(b.show), Median(n.show) / Median(b.show));
    std::printf("%-28s %10.1f %10.1f %8.2f\n", "Enter until process ended",
                Median(n.close), Median(b.close), Median(n.close) / Median(b.close));
    std::printf("%-28s %10lu %10lu %8.2f\n", "file size, bytes",
                n.size, b.size, static_cast<double>(n.size) / b.size);
    std::printf("\nnotice file size: %.1f KiB (goal: at most 20 KiB)\n", n.size / 1024.0);
    return 0;
}
