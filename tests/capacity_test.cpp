// Loads strings longer than the notice code's text buffer through the real
// SetDlgItemTextFromResource, into a buffer with guard bytes behind it: the
// text must be cut to what the buffer holds, and nothing written past it.
// The strings live in this program's own resources (long_text.rc).
#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "gtest_watcher.h"
#include "long_text.h"
#include "notice.h"
#include "notice_driver.h"
#include "runtime.h"

namespace {

const size_t kBufferSize = 1024;        // the text buffer the notice code asks for
const size_t kGuardSize = 256;
const unsigned char kGuard = 0xA5;      // never a character of the texts, nor their zero

// The guarded buffer: the bytes asked for, then the guard bytes.
alignas(16) unsigned char arena[kBufferSize + kGuardSize];
bool guarding;          // the next allocation is served from the arena
size_t asked;           // the size that allocation asked for
int arenaFrees;         // how often the arena was handed back

} // namespace

// This program's calloc and free take the C runtime's place, so the notice
// code's buffer can be the guarded one; every other caller gets the real ones.
extern "C" void *__cdecl calloc(size_t count, size_t size)
{
    if (guarding) {
        guarding = false;
        asked = count * size;
        if (asked == kBufferSize) {
            memset(arena, 0, kBufferSize);
            memset(arena + kBufferSize, kGuard, kGuardSize);
            return arena;
        }
    }
    return RuntimeCalloc(count, size);
}

extern "C" void __cdecl free(void *block)
{
    if (block == arena)
        ++arenaFrees;
    else
        RuntimeFree(block);
}

namespace {

const int kItem = 100;

struct LongText {
    const char *name;
    UINT stringId;
    const char *text;
};

void PrintTo(const LongText &t, std::ostream *os) { *os << t.name; }

// A hidden window with one static child, as a dialog and its item; nothing shows.
class Capacity : public ::testing::TestWithParam<LongText> {
protected:
    void SetUp() override
    {
        parent_ = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr,
                                  GetModuleHandleA(nullptr), nullptr);
        ASSERT_NE(parent_, nullptr);
        item_ = CreateWindowExA(0, "STATIC", "placeholder", WS_CHILD, 0, 0, 100, 100, parent_,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(kItem)),
                                GetModuleHandleA(nullptr), nullptr);
        ASSERT_NE(item_, nullptr);
    }
    void TearDown() override
    {
        if (parent_)
            DestroyWindow(parent_);
    }

    HWND parent_ = nullptr, item_ = nullptr;
};

static_assert(sizeof(TEXT_1023) - 1 == 1023 && sizeof(TEXT_1024) - 1 == 1024 &&
              sizeof(TEXT_1100) - 1 == 1100, "long_text.h's strings have the lengths named");

TEST_P(Capacity, TextIsCutToTheBufferAndNothingWrittenPastIt)
{
    const LongText &t = GetParam();
    arenaFrees = 0;
    asked = 0;
    guarding = true;
    SetDlgItemTextFromResource(parent_, kItem, t.stringId);
    guarding = false;

    EXPECT_EQ(WindowText(item_), std::string(t.text).substr(0, kBufferSize - 1));
    // Only a buffer of the size asked for came from the arena.
    ASSERT_EQ(asked, kBufferSize) << "the text buffer's size";
    const size_t changed = std::count_if(arena + kBufferSize, arena + kBufferSize + kGuardSize,
                                         [](unsigned char b) { return b != kGuard; });
    EXPECT_EQ(changed, 0u) << "bytes written past the buffer";
    EXPECT_EQ(arenaFrees, 1) << "times the buffer was freed";
}

const LongText kLongTexts[] = {
    {"Fits", IDS_TEXT_1023, TEXT_1023},
    {"OneCharacterTooLong", IDS_TEXT_1024, TEXT_1024},
    {"Over1100Characters", IDS_TEXT_1100, TEXT_1100},
};

INSTANTIATE_TEST_SUITE_P(SetDlgItemTextFromResource, Capacity, ::testing::ValuesIn(kLongTexts),
                         [](const ::testing::TestParamInfo<LongText> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
