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

TEST(NoticeDialog, OpensWithItsTextLayoutAndFocusOnOk)
{
    INT_PTR result = RunNotice([](HWND hDlg) {
        EXPECT_EQ(WindowText(hDlg), kNoticeCaption);
        EXPECT_EQ(WindowText(GetDlgItem(hDlg, IDC_NOTICE_TEXT)), kNoticeText);
        EXPECT_EQ(WindowText(GetDlgItem(hDlg, IDC_NOTICE_OK)), "OK");
        EXPECT_EQ(GetFocus(), GetDlgItem(hDlg, IDC_NOTICE_OK));
        EXPECT_EQ(SendMessageA(hDlg, DM_GETDEFID, 0, 0), MAKELRESULT(IDC_NOTICE_OK, DC_HASDEFID));

        RECT client;
        GetClientRect(hDlg, &client);
        ExpectRect(client, Mapped(hDlg, 0, 0, 228, 210));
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
// at the screen's DPI: NOTICE_DPI, or 96 where it is not set.
TEST(NoticeDialog, TextFitsItsAreaWithALineToSpare)
{
    const char *dpi = std::getenv("NOTICE_DPI");
    RunNotice([&](HWND hDlg) {
        HWND text = GetDlgItem(hDlg, IDC_NOTICE_TEXT);
        HDC dc = GetDC(text);
        const int screenDpi = GetDeviceCaps(dc, LOGPIXELSY);
        EXPECT_EQ(screenDpi, dpi ? std::atoi(dpi) : 96);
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
                    screenDpi, face.c_str(), line, height / line, area.bottom / line);
        EXPECT_EQ(face, "Tahoma") << "not the shell dialog font: is Tahoma installed?";
        EXPECT_LE(needed.right, area.right) << "a word is wider than the text area";
        EXPECT_LE(height + line, area.bottom)
            << "the text takes " << height / line << " lines; its area holds "
            << area.bottom / line << ", and one of them should be left";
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
