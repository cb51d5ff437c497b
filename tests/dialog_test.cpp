// Drives the notice's dialog procedure inside a real modal dialog that the
// platform builds from the notice's own template, linked into this program.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "expected_text.h"
#include "gtest_watcher.h"
#include "notice.h"
#include "notice_driver.h"
#include "resource.h"
#include "runtime.h"

namespace {

bool failCalloc;    // makes the next allocations fail, as if memory had run out

} // namespace

// This program's calloc takes the C runtime's place, so the notice code's
// allocation can be made to fail; every other caller gets the real one.
extern "C" void *__cdecl calloc(size_t count, size_t size)
{
    return failCalloc ? nullptr : RuntimeCalloc(count, size);
}

namespace {

// The result a notice has when nothing of its own ended it.
const INT_PTR kLeftOpen = 42;

std::function<void(HWND)> action;
bool acted;
ULONGLONG actionDeadline;
UINT_PTR actionTimer, endTimer;

HWND ThreadDialog()
{
    struct Find {
        static BOOL CALLBACK Dialog(HWND hwnd, LPARAM found)
        {
            if (!IsDialog(hwnd))
                return TRUE;
            *reinterpret_cast<HWND *>(found) = hwnd;
            return FALSE;
        }
    };
    HWND hDlg = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), Find::Dialog, reinterpret_cast<LPARAM>(&hDlg));
    return hDlg;
}

// Ends a notice that is still open once the action is done with it.
void CALLBACK EndLeftOpen(HWND, UINT, UINT_PTR, DWORD)
{
    EndDialog(ThreadDialog(), kLeftOpen);
}

// Runs the action once on the live notice, from inside its modal loop, as soon
// as the dialog manager has shown it; gives up on a notice that never shows.
void CALLBACK RunAction(HWND, UINT, UINT_PTR, DWORD)
{
    HWND hDlg = ThreadDialog();
    if (hDlg == nullptr || !IsWindowVisible(hDlg)) {
        if (GetTickCount64() > actionDeadline) {
            KillTimer(nullptr, actionTimer);
            if (hDlg != nullptr)
                EndDialog(hDlg, kLeftOpen);
        }
        return;
    }
    KillTimer(nullptr, actionTimer);
    // The modal loop stops after this message if the action ended the notice;
    // otherwise this timer ends it with kLeftOpen.
    endTimer = SetTimer(nullptr, 0, 10, EndLeftOpen);
    acted = true;
    action(hDlg);
}

// Shows the notice modally, runs what on it, and returns the dialog's result.
// A notice that never shows fails the test: nothing it claims was checked.
INT_PTR RunNotice(std::function<void(HWND)> what)
{
    action = std::move(what);
    acted = false;
    actionDeadline = GetTickCount64() + kTimeout;
    actionTimer = SetTimer(nullptr, 0, 10, RunAction);
    INT_PTR result = DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_NOTICE),
                                     nullptr, NoticeDlgProc, 0);
    KillTimer(nullptr, actionTimer);
    KillTimer(nullptr, endTimer);
    if (!acted)
        ADD_FAILURE() << "the notice never showed (result " << result << "), so nothing was checked";
    return result;
}

// A rectangle in dialog units, as the dialog manager maps it to pixels:
// position and size each on their own.
RECT Mapped(HWND hDlg, int x, int y, int cx, int cy)
{
    RECT r = {x, y, cx, cy};
    MapDialogRect(hDlg, &r);
    return {r.left, r.top, r.left + r.right, r.top + r.bottom};
}

void ExpectRect(const RECT &actual, const RECT &expected)
{
    EXPECT_EQ(actual.left, expected.left);
    EXPECT_EQ(actual.top, expected.top);
    EXPECT_EQ(actual.right, expected.right);
    EXPECT_EQ(actual.bottom, expected.bottom);
}

// A function that a system library exports, or null where it has none.
template <typename Function> Function Export(const char *library, const char *name)
{
    return reinterpret_cast<Function>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA(library), name)));
}

// The screen's DPI, as the test's prefix sets it: NOTICE_DPI, or 96.
int ScreenDpi()
{
    const char *dpi = std::getenv("NOTICE_DPI");
    return dpi ? std::atoi(dpi) : 96;
}

// Whether the platform lays out a program that declares no DPI awareness (the
// notice's manifest, linked into this program too, declares none) at 96 DPI and
// scales its windows to the screen's DPI, rather than lay it out at the
// screen's DPI. Windows does so from 8.1 (6.3) on; Vista and 7 do so only at
// 144 DPI and more with desktop composition, which is not told apart here.
// Wine does so from 10.0 on. Under Wine its own version decides, as the Windows
// version it reports is a setting of the prefix, not how it behaves: Wine 8
// reports 6.1 and Wine 10 reports 6.2, and either can be set to report 10.0.
bool ScalesDpiUnawarePrograms()
{
    using WineVersion = const char *(CDECL *)();
    if (auto wine = Export<WineVersion>("ntdll.dll", "wine_get_version"))
        return std::atoi(wine()) >= 10;
    // GetVersionEx reports 6.2 to a program without a compatibility manifest.
    using RtlGetVersion = LONG (WINAPI *)(RTL_OSVERSIONINFOW *);
    RTL_OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof version;
    Export<RtlGetVersion>("ntdll.dll", "RtlGetVersion")(&version);
    return version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 3);
}

// The DPI at which the notice is laid out, in the units its own program sees.
int LayoutDpi()
{
    return ScalesDpiUnawarePrograms() ? 96 : ScreenDpi();
}

TEST(NoticeDialog, OpensWithItsTextLayoutAndFocusOnOk)
{
    INT_PTR result = RunNotice([](HWND hDlg) {
        EXPECT_EQ(WindowText(hDlg), kNoticeCaption);
        EXPECT_EQ(WindowText(GetDlgItem(hDlg, IDC_NOTICE_TEXT)), kNoticeText);
        EXPECT_EQ(WindowText(GetDlgItem(hDlg, IDC_NOTICE_OK)), "OK");
        EXPECT_EQ(GetFocus(), GetDlgItem(hDlg, IDC_NOTICE_OK));
        EXPECT_EQ(SendMessageA(hDlg, DM_GETDEFID, 0, 0), MAKELRESULT(IDC_NOTICE_OK, DC_HASDEFID));

        // The dialog manager sizes the window to the template's area framed as
        // AdjustWindowRectEx frames a window of its style; the window then
        // draws its frame at its own DPI. Windows and Wine 8 do both at one
        // DPI, so the client area is the template's. Wine 10 frames at the
        // system DPI even for a DPI-unaware program, so its client area is
        // taller than the template's by the difference between the two frames
        // (6 px at 120 DPI, 13 at 144), blank below OK.
        const DWORD style = GetWindowLongA(hDlg, GWL_STYLE);
        const DWORD exStyle = GetWindowLongA(hDlg, GWL_EXSTYLE);
        RECT sized = Mapped(hDlg, 0, 0, 228, 210), drawnFrame = {0, 0, 0, 0};
        AdjustWindowRectEx(&sized, style, FALSE, exStyle);
        AdjustWindowRectExForDpi(&drawnFrame, style, FALSE, exStyle, GetDpiForWindow(hDlg));
        RECT window, client;
        GetWindowRect(hDlg, &window);
        GetClientRect(hDlg, &client);
        EXPECT_EQ(window.right - window.left, sized.right - sized.left);
        EXPECT_EQ(window.bottom - window.top, sized.bottom - sized.top);
        ExpectRect(client, {0, 0, sized.right - sized.left - (drawnFrame.right - drawnFrame.left),
                            sized.bottom - sized.top - (drawnFrame.bottom - drawnFrame.top)});
        const struct { int id, x, y, cx, cy; } controls[] = {
            {IDC_NOTICE_TEXT, 10, 10, 208, 168},
            {IDC_NOTICE_OK, 89, 188, 50, 14},
        };
        for (const auto &c : controls) {
            SCOPED_TRACE(c.id);
            RECT r;
            GetWindowRect(GetDlgItem(hDlg, c.id), &r);
            MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT *>(&r), 2);
            ExpectRect(r, Mapped(hDlg, c.x, c.y, c.cx, c.cy));
        }
        // OK is the only tab stop: from it, both directions lead back to it.
        HWND ok = GetDlgItem(hDlg, IDC_NOTICE_OK);
        EXPECT_EQ(GetNextDlgTabItem(hDlg, ok, FALSE), ok);
        EXPECT_EQ(GetNextDlgTabItem(hDlg, ok, TRUE), ok);
    });
    EXPECT_EQ(result, kLeftOpen) << "the notice ended by itself";
}

// With the font that the text control really draws with and the platform's own
// word-wrapping, the notice text leaves at least one line of its area unused,
// and OK lies below that area, inside the dialog: all in the units that the
// notice's program sees, at the DPI it is laid out at.
TEST(NoticeDialog, TextFitsItsAreaWithALineToSpareAboveOk)
{
    const int layoutDpi = LayoutDpi();
    RunNotice([&](HWND hDlg) {
        HWND text = GetDlgItem(hDlg, IDC_NOTICE_TEXT);
        HDC dc = GetDC(text);
        const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
        EXPECT_EQ(dpi, layoutDpi);
        HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(text, WM_GETFONT, 0, 0)));
        // The family of the font really drawn, where GetTextFace would only
        // repeat the name asked for.
        std::vector<char> outline(GetOutlineTextMetricsA(dc, 0, nullptr) + 1);
        GetOutlineTextMetricsA(dc, outline.size() - 1,
                               reinterpret_cast<OUTLINETEXTMETRICA *>(outline.data()));
        const std::string face =
            outline.size() > sizeof(OUTLINETEXTMETRICA)
                ? outline.data() + reinterpret_cast<UINT_PTR>(
                      reinterpret_cast<OUTLINETEXTMETRICA *>(outline.data())->otmpFamilyName)
                : "(no outline font)";
        TEXTMETRICA metrics;
        GetTextMetricsA(dc, &metrics);
        RECT area, needed;
        GetClientRect(text, &area);
        needed = {0, 0, area.right, 0};
        // The format with which a left-aligned static control draws its text.
        const int height = DrawTextA(dc, kNoticeText, -1, &needed,
                                     DT_CALCRECT | DT_LEFT | DT_EXPANDTABS | DT_WORDBREAK);
        SelectObject(dc, old);
        ReleaseDC(text, dc);

        const long line = metrics.tmHeight;
        std::printf("%d DPI, %s, %ld px a line: the text takes %ld lines, its area holds %ld\n",
                    dpi, face.c_str(), line, height / line, area.bottom / line);
        EXPECT_EQ(face, "Tahoma") << "not the shell dialog font: is Tahoma installed?";
        EXPECT_LE(needed.right, area.right) << "a word is wider than the text area";
        EXPECT_LE(height + line, area.bottom)
            << "the text takes " << height / line << " lines; its area holds "
            << area.bottom / line << ", and one of them should be left";

        RECT client, textArea, ok;
        GetClientRect(hDlg, &client);
        GetWindowRect(text, &textArea);
        GetWindowRect(GetDlgItem(hDlg, IDC_NOTICE_OK), &ok);
        MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT *>(&textArea), 2);
        MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT *>(&ok), 2);
        EXPECT_GE(ok.top, textArea.bottom) << "OK overlaps the text area";
        EXPECT_GE(ok.left, client.left);
        EXPECT_LE(ok.right, client.right);
        EXPECT_LE(ok.bottom, client.bottom) << "OK reaches below the dialog";
    });
}

// The notice on the screen, as a program that declares itself DPI-aware (as
// SetProcessDPIAware does: aware of the system's DPI) sees it, in the screen's
// pixels: every edge is where the notice's own program sees it, scaled from the
// DPI it is laid out at to the screen's, give or take the pixel that rounding
// takes. Where the platform does not scale, the two views are the same. (The
// layout test above checks the program's own view against the template.)
TEST(NoticeDialog, IsShownAtItsLayoutScaledToTheScreensDpi)
{
    const int screenDpi = ScreenDpi(), layoutDpi = LayoutDpi();
    std::printf("laid out at %d DPI, shown on a screen at %d DPI\n", layoutDpi, screenDpi);
    RunNotice([&](HWND hDlg) {
        struct View {
            int dpi;
            RECT rects[4];      // window, client, text area, OK; all but the client on the screen
        };
        auto look = [hDlg]() {
            View v;
            HDC dc = GetDC(nullptr);
            v.dpi = GetDeviceCaps(dc, LOGPIXELSY);
            ReleaseDC(nullptr, dc);
            GetWindowRect(hDlg, &v.rects[0]);
            GetClientRect(hDlg, &v.rects[1]);
            GetWindowRect(GetDlgItem(hDlg, IDC_NOTICE_TEXT), &v.rects[2]);
            GetWindowRect(GetDlgItem(hDlg, IDC_NOTICE_OK), &v.rects[3]);
            return v;
        };
        const View laidOut = look();
        const DPI_AWARENESS_CONTEXT unaware =
            SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_SYSTEM_AWARE);
        ASSERT_NE(unaware, nullptr) << "the thread could not be made DPI-aware";
        const View shown = look();
        SetThreadDpiAwarenessContext(unaware);

        EXPECT_EQ(laidOut.dpi, layoutDpi);
        EXPECT_EQ(shown.dpi, screenDpi);
        const int rounding = screenDpi == layoutDpi ? 0 : 1;
        const char *names[] = {"window", "client area", "text area", "OK"};
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(names[i]);
            const RECT &from = laidOut.rects[i], &to = shown.rects[i];
            EXPECT_NEAR(to.left, MulDiv(from.left, screenDpi, layoutDpi), rounding);
            EXPECT_NEAR(to.top, MulDiv(from.top, screenDpi, layoutDpi), rounding);
            EXPECT_NEAR(to.right, MulDiv(from.right, screenDpi, layoutDpi), rounding);
            EXPECT_NEAR(to.bottom, MulDiv(from.bottom, screenDpi, layoutDpi), rounding);
        }
    });
}

struct Decision {
    const char *name;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    INT_PTR answer;
    bool ends;
};

void PrintTo(const Decision &d, std::ostream *os) { *os << d.name; }

class Decisions : public ::testing::TestWithParam<Decision> {};

TEST_P(Decisions, AnswerAndEffectOnTheLiveNotice)
{
    const Decision &d = GetParam();
    INT_PTR answer = -1;
    INT_PTR result = RunNotice([&](HWND hDlg) {
        LPARAM lParam = d.lParam == 1 ? reinterpret_cast<LPARAM>(GetDlgItem(hDlg, IDC_NOTICE_OK))
                                      : d.lParam;
        answer = NoticeDlgProc(hDlg, d.message, d.wParam, lParam);
    });
    EXPECT_EQ(answer, d.answer);
    EXPECT_EQ(result, d.ends ? 0 : kLeftOpen);
}

// lParam 1 stands for the OK button's handle, as a click sends it.
const Decision kDecisions[] = {
    {"Close", WM_CLOSE, 0, 0, TRUE, true},
    {"InitDialogAgain", WM_INITDIALOG, 0, 0, TRUE, false},
    {"OkClicked", WM_COMMAND, MAKEWPARAM(IDC_NOTICE_OK, BN_CLICKED), 1, TRUE, true},
    {"OkFromAccelerator", WM_COMMAND, MAKEWPARAM(IDC_NOTICE_OK, 1), 0, TRUE, true},
    {"OkAnyNotification", WM_COMMAND, MAKEWPARAM(IDC_NOTICE_OK, BN_SETFOCUS), 1, TRUE, true},
    {"OkHighestNotification", WM_COMMAND, MAKEWPARAM(IDC_NOTICE_OK, 0xFFFF), 0, TRUE, true},
    {"Cancel", WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0, TRUE, false},
    {"IdOk", WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0, TRUE, false},
    {"TextControl", WM_COMMAND, MAKEWPARAM(IDC_NOTICE_TEXT, STN_CLICKED), 0, TRUE, false},
    {"OkInHighWordOnly", WM_COMMAND, MAKEWPARAM(0, IDC_NOTICE_OK), 0, TRUE, false},
    {"SysCommandClose", WM_SYSCOMMAND, SC_CLOSE, 0, FALSE, false},
    {"EscapeKey", WM_KEYDOWN, VK_ESCAPE, 0, FALSE, false},
    {"Destroy", WM_DESTROY, 0, 0, FALSE, false},
    {"Null", WM_NULL, 0, 0, FALSE, false},
    {"User", WM_USER, IDC_NOTICE_OK, 0, FALSE, false},
};

INSTANTIATE_TEST_SUITE_P(NoticeDlgProc, Decisions, ::testing::ValuesIn(kDecisions),
                         [](const ::testing::TestParamInfo<Decision> &info) {
                             return std::string(info.param.name);
                         });

struct Filling {
    const char *name;
    UINT stringId;
    bool allocationFails;
    const char *text;
};

void PrintTo(const Filling &f, std::ostream *os) { *os << f.name; }

class Fillings : public ::testing::TestWithParam<Filling> {};

// The text control gets the string, or an empty text, never the placeholder,
// and the notice goes on working either way.
TEST_P(Fillings, ReplaceThePlaceholder)
{
    const Filling &f = GetParam();
    INT_PTR result = RunNotice([&](HWND hDlg) {
        failCalloc = f.allocationFails;
        SetDlgItemTextFromResource(hDlg, IDC_NOTICE_TEXT, f.stringId);
        failCalloc = false;
        EXPECT_EQ(WindowText(GetDlgItem(hDlg, IDC_NOTICE_TEXT)), f.text);
        SendMessageA(hDlg, WM_CLOSE, 0, 0);
    });
    EXPECT_EQ(result, 0);
}

const Filling kFillings[] = {
    {"NoticeText", IDS_NOTICE_TEXT, false, kNoticeText},
    {"MissingString", 4000, false, ""},
    {"NoBuffer", IDS_NOTICE_TEXT, true, ""},
};

INSTANTIATE_TEST_SUITE_P(SetDlgItemTextFromResource, Fillings, ::testing::ValuesIn(kFillings),
                         [](const ::testing::TestParamInfo<Filling> &info) {
                             return std::string(info.param.name);
                         });

TEST(NoticeDialog, OpensWithEmptyTextWhenTheBufferCannotBeHad)
{
    failCalloc = true;
    INT_PTR result = RunNotice([](HWND hDlg) {
        failCalloc = false;
        EXPECT_EQ(WindowText(GetDlgItem(hDlg, IDC_NOTICE_TEXT)), "");
        SendMessageA(hDlg, WM_COMMAND, MAKEWPARAM(IDC_NOTICE_OK, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(hDlg, IDC_NOTICE_OK)));
    });
    failCalloc = false;
    EXPECT_EQ(result, 0);
}

} // namespace
