// The notice as a person meets it: the real executable started as its own
// process, read from outside, and driven by keyboard and mouse input.
#include <windows.h>
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "expected_text.h"
#include "gtest_watcher.h"
#include "notice_driver.h"
#include "notice_path.h"
#include "resource_list.h"
#include "resource.h"

namespace {

// Clicks the left mouse button at a point on the screen.
void Click(POINT at)
{
    INPUT in[3] = {};
    for (INPUT &each : in)
        each.type = INPUT_MOUSE;
    // The platform takes absolute positions on a scale of 65536 across the primary screen and cuts
    // the result to a whole pixel. On a screen 1920 wide, x = 100 scales to 3413, which maps back
    // to 99.99 and so to pixel 99; adding 1 gives 3414, which maps back to 100.02 and the pixel
    // asked for.
    in[0].mi.dx = MulDiv(at.x, 65536, GetSystemMetrics(SM_CXSCREEN)) + 1;
    in[0].mi.dy = MulDiv(at.y, 65536, GetSystemMetrics(SM_CYSCREEN)) + 1;
    in[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    in[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    in[2].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    // One call queues the move, press and release together, so no other input can come between
    // them and shift the pointer.
    SendInput(3, in, sizeof(INPUT));
}

// A point on the caption's close box, found by asking the window itself.
bool CloseBox(HWND hwnd, POINT *at)
{
    RECT r;
    GetWindowRect(hwnd, &r);
    // Tries 40 rows down from the top edge and 59 columns leftwards from the right edge. The out
    // parameter is itself the loop counter, so on success it already holds the point that was hit.
    for (at->y = r.top; at->y < r.top + 40; ++at->y)
        for (at->x = r.right - 1; at->x > r.right - 60; --at->x)
            if (SendMessageA(hwnd, WM_NCHITTEST, 0, MAKELPARAM(at->x, at->y)) == HTCLOSE)
                return true;
    return false;
}

// A copy of the executable with all its resources but one: a damaged file.
// The copy's resources are written anew, as Wine's UpdateResource cannot delete one.
class Damaged {
public:
    Damaged(LPCSTR type, WORD name)
    {
        char folder[MAX_PATH];
        GetTempPathA(MAX_PATH, folder);
        // The type number and process id keep copies apart: the one without its dialog (type 5)
        // and the one without its strings (type 6) get different names, even when two runs
        // overlap.
        path_ = std::string(folder) + "notice-without-" + std::to_string(LOWORD(type)) + "-" +
                std::to_string(GetCurrentProcessId()) + ".exe";
        const ResourceEntry left = {ResourceIdText(type), ResourceIdText(MAKEINTRESOURCEA(name)),
                                    MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL)};

        HMODULE original = LoadLibraryExA(NoticePath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        std::set<ResourceEntry> kept = ListResources(original);
        // Erasing exactly one entry proves that the resource was there to remove. If not, nothing
        // is copied and made_ stays false through the steps below.
        made_ = kept.erase(left) == 1 && CopyFileA(NoticePath().c_str(), path_.c_str(), FALSE);
        // TRUE drops the resources the copy came with, so every one in kept has to be written
        // back.
        HANDLE update = made_ ? BeginUpdateResourceA(path_.c_str(), TRUE) : nullptr;
        made_ = update != nullptr;
        for (const ResourceEntry &e : kept) {
            LPCSTR type = ResourceId(std::get<0>(e)), name = ResourceId(std::get<1>(e));
            std::vector<BYTE> data = ResourceBytes(original, type, name, std::get<2>(e));
            // After one failure made_ stays false and the remaining writes are skipped. An empty
            // read counts as a failure too.
            made_ = made_ && !data.empty() &&
                    UpdateResourceA(update, type, name, std::get<2>(e), data.data(), data.size());
        }
        // An open update is ended either way: the changes are written if all went well and
        // discarded if made_ is false.
        made_ = update && EndUpdateResourceA(update, !made_) && made_;
        FreeLibrary(original);

        // Reads the finished file back, so that Made() rests on what is on disk and not only on
        // calls that reported success.
        HMODULE copy = LoadLibraryExA(path_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        made_ = made_ && copy && ListResources(copy) == kept;
        if (copy)
            FreeLibrary(copy);
    }
    // The platform refuses to delete the file of a running program, so a test must declare its
    // Damaged before the Process that runs it; the Process is then destroyed first.
    ~Damaged() { DeleteFileA(path_.c_str()); }

    bool Made() const { return made_; }
    const std::string &Path() const { return path_; }

private:
    std::string path_;
    bool made_ = false;
};

// The parameter is the argument part of the command line; the notice must look and act the same
// whatever it says.
class CommandLines : public ::testing::TestWithParam<const char *> {};

TEST_P(CommandLines, NoticeOpensCentredWithItsTextAndFocusOnOk)
{
    Process notice(NoticePath(), GetParam());
    ASSERT_TRUE(notice.Started());
    HWND hwnd = notice.Window();
    ASSERT_NE(hwnd, nullptr) << "no notice showed: " << notice.Ending();

    EXPECT_EQ(WindowText(hwnd), kNoticeCaption);
    EXPECT_EQ(WindowText(GetDlgItem(hwnd, IDC_NOTICE_TEXT)), kNoticeText);
    EXPECT_EQ(WindowText(GetDlgItem(hwnd, IDC_NOTICE_OK)), "OK");
    EXPECT_EQ(FocusOf(notice.ThreadId()), GetDlgItem(hwnd, IDC_NOTICE_OK));
    EXPECT_EQ(GetWindow(hwnd, GW_OWNER), nullptr);

    RECT work, window;
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    GetWindowRect(hwnd, &window);
    // Halving whole numbers can lose half a pixel: a window 401 wide on a work area 1920 wide may
    // span 759 to 1160, whose middle comes out as 959 and not 960.
    EXPECT_NEAR((window.left + window.right) / 2, (work.left + work.right) / 2, 1);
    EXPECT_NEAR((window.top + window.bottom) / 2, (work.top + work.bottom) / 2, 1);

    ASSERT_TRUE(BringForward(hwnd)) << "the notice did not come to the foreground";
    Press({VK_RETURN});
    EXPECT_EQ(notice.Exit(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Notice, CommandLines,
                         ::testing::Values("", "/?", "--help \"C:\\some file.psd\" -x"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // names use the index and not the arguments themselves.
                             return info.index == 0 ? std::string("NoArguments")
                                                    : "Arguments" + std::to_string(info.index);
                         });

// The letter that chooses Close in a system menu, in the language the menus
// are in here ("&Close", "&Schlie\u00DFen", ...), read from this program's own.
wchar_t CloseMnemonic()
{
    // Without WS_VISIBLE the window never shows, while WS_OVERLAPPEDWINDOW includes the style that
    // gives it a system menu to read.
    HWND window = CreateWindowA("STATIC", "", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10,
                                nullptr, nullptr, nullptr, nullptr);
    wchar_t text[64] = {};
    GetMenuStringW(GetSystemMenu(window, FALSE), SC_CLOSE, text, 64, MF_BYCOMMAND);
    DestroyWindow(window);
    const wchar_t *amp = wcschr(text, L'&');
    // "&Close" gives C; a text with no ampersand gives 0, which the caller must check before
    // typing it.
    return amp ? amp[1] : 0;
}

// Types one character as the keyboard would, whatever key makes it here.
void Type(wchar_t c)
{
    INPUT in[2] = {};
    for (INPUT &each : in) {
        each.type = INPUT_KEYBOARD;
        // With KEYEVENTF_UNICODE the character travels in wScan and the virtual key must be 0, as
        // the zeroed array leaves it.
        each.ki.wScan = c;
        each.ki.dwFlags = KEYEVENTF_UNICODE;
    }
    in[1].ki.dwFlags |= KEYEVENTF_KEYUP;
    SendInput(2, in, sizeof(INPUT));
    Sleep(200);
}

struct Closing {
    const char *name;
    std::vector<std::vector<WORD>> chords;      // none: click the close box
    bool thenCloseMnemonic;                     // in the system menu the chords opened
};

// GoogleTest finds this through the namespace of Closing, so the two must stay together; without
// it a failure would print the struct's raw bytes.
void PrintTo(const Closing &c, std::ostream *os) { *os << c.name; }

class Closings : public ::testing::TestWithParam<Closing> {};

TEST_P(Closings, EndTheProcessWithStatus0)
{
    Process notice(NoticePath());
    HWND hwnd = notice.Window();
    ASSERT_NE(hwnd, nullptr) << "no notice showed: " << notice.Ending();
    ASSERT_TRUE(BringForward(hwnd)) << "the notice did not come to the foreground";

    if (GetParam().chords.empty()) {
        POINT at;
        ASSERT_TRUE(CloseBox(hwnd, &at)) << "no close box on the caption";
        Click(at);
    }
    for (const std::vector<WORD> &chord : GetParam().chords)
        Press(chord);
    // Press has by now given the chord its 200 ms to open the menu, which takes the typed letter
    // as a choice.
    if (GetParam().thenCloseMnemonic) {
        const wchar_t close = CloseMnemonic();
        ASSERT_NE(close, 0) << "the system menu's Close has no mnemonic";
        Type(close);
    }
    EXPECT_EQ(notice.Exit(), 0u);
}

// SpaceAfterTab relies on OK being the only tab stop: Tab then leaves the focus where it was, and
// Space still presses the button.
const Closing kClosings[] = {
    {"Enter", {{VK_RETURN}}, false},
    {"SpaceOnOk", {{VK_SPACE}}, false},
    {"SpaceAfterTab", {{VK_TAB}, {VK_SPACE}}, false},
    {"AltF4", {{VK_MENU, VK_F4}}, false},
    {"SystemMenuClose", {{VK_MENU, VK_SPACE}}, true},
    {"CloseBox", {}, false},
};

INSTANTIATE_TEST_SUITE_P(Notice, Closings, ::testing::ValuesIn(kClosings),
                         [](const ::testing::TestParamInfo<Closing> &info) {
                             return std::string(info.param.name);
                         });

TEST(Notice, EscapeAndTabLeaveItOpenWithFocusOnOk)
{
    Process notice(NoticePath());
    HWND hwnd = notice.Window();
    ASSERT_NE(hwnd, nullptr) << "no notice showed: " << notice.Ending();
    ASSERT_TRUE(BringForward(hwnd)) << "the notice did not come to the foreground";
    HWND ok = GetDlgItem(hwnd, IDC_NOTICE_OK);

    // After Escape, the Tab keys make one net step forward, so a second tab stop would leave the
    // focus somewhere other than OK.
    Press({VK_ESCAPE});
    Press({VK_TAB});
    Press({VK_SHIFT, VK_TAB});
    Press({VK_TAB});
    // Exit serves as a wait here: the notice must outlive another 500 ms, which gives a late close
    // time to show up.
    EXPECT_EQ(notice.Exit(500), static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_EQ(FocusOf(notice.ThreadId()), ok);

    Press({VK_RETURN});
    EXPECT_EQ(notice.Exit(), 0u);
}

TEST(Notice, EachStartShowsItsOwnNotice)
{
    Process first(NoticePath()), second(NoticePath());
    HWND one = first.Window(), two = second.Window();
    ASSERT_NE(one, nullptr) << first.Ending();
    ASSERT_NE(two, nullptr) << second.Ending();
    EXPECT_NE(one, two);

    // A posted WM_CLOSE goes to one window and needs no foreground, so the two notices can be
    // closed one by one.
    PostMessageA(two, WM_CLOSE, 0, 0);
    EXPECT_EQ(second.Exit(), 0u);
    EXPECT_EQ(first.Exit(200), static_cast<DWORD>(STILL_ACTIVE));
    PostMessageA(one, WM_CLOSE, 0, 0);
    EXPECT_EQ(first.Exit(), 0u);
}

TEST(DamagedNotice, WithoutItsTemplateExitsWithMinus1AndShowsNothing)
{
    Damaged copy(RT_DIALOG, IDD_NOTICE);
    ASSERT_TRUE(copy.Made());

    // The same desktop shows an intact notice, so a failure below is the template's.
    Process intact(NoticePath());
    HWND hwnd = intact.Window();
    ASSERT_NE(hwnd, nullptr) << "no intact notice showed: " << intact.Ending();
    PostMessageA(hwnd, WM_CLOSE, 0, 0);
    ASSERT_EQ(intact.Exit(), 0u);

    Process broken(copy.Path());
    ASSERT_TRUE(broken.Started());
    // Window returns early once the process ends, so this seldom takes the full timeout. Null
    // alone could also mean a process that hangs, which the status below rules out.
    EXPECT_EQ(broken.Window(), nullptr);
    EXPECT_EQ(broken.Exit(), 0xFFFFFFFFu);
}

TEST(DamagedNotice, WithoutItsStringShowsAnEmptyTextAndStillCloses)
{
    // Strings are stored in blocks of 16 numbered from 1, so entry 1003 is in block 1003 / 16 + 1
    // = 63. Its other 15 entries are empty, so only the notice's text is lost.
    Damaged copy(RT_STRING, IDS_NOTICE_TEXT / 16 + 1);
    ASSERT_TRUE(copy.Made());

    Process notice(copy.Path());
    HWND hwnd = notice.Window();
    ASSERT_NE(hwnd, nullptr) << "no notice showed: " << notice.Ending();
    // The template gives this control the text "Text goes here.", so an empty one shows that the
    // program replaced it even with no string to load.
    EXPECT_EQ(WindowText(GetDlgItem(hwnd, IDC_NOTICE_TEXT)), "");
    ASSERT_TRUE(BringForward(hwnd)) << "the notice did not come to the foreground";
    Press({VK_RETURN});
    EXPECT_EQ(notice.Exit(), 0u);
}

} // namespace
