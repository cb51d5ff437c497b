// Reads the executable's resources back through the platform's own readers:
// the resource enumerator, LoadStringA, the version API and the icon functions.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "expected_text.h"
#include "gtest_watcher.h"
#include "notice_path.h"
#include "resource_list.h"
#include "resource.h"

namespace {

// Loads the executable once for the whole suite, as data only, so none of its code runs. The tests
// share the module handle and only read through it, which keeps them independent of their order.
class Resources : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        module_ = LoadLibraryExA(NoticePath().c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module_, nullptr) << NoticePath();
    }
    static void TearDownTestSuite() { FreeLibrary(module_); }

    static std::vector<BYTE> Bytes(LPCSTR type, LPCSTR name, WORD language)
    {
        return ResourceBytes(module_, type, name, language);
    }

    static HMODULE module_;
};
HMODULE Resources::module_;

const WORD kNeutral = MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL);
const WORD kEnglishUS = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// Reads a resource's fields in order, as the platform lays them out.
class Reader {
public:
    // Keeps a reference and no copy, so the vector must outlive the Reader.
    explicit Reader(const std::vector<BYTE> &bytes) : bytes_(bytes) {}

    template <typename T> T Get()
    {
        T value{};
        // A read past the end gives zero but still moves the position. A block that is too short
        // therefore fails the tests' final comparison of Pos() with the size, instead of reading
        // foreign memory. Copying the bytes also avoids any demand on their alignment.
        if (pos_ + sizeof(T) <= bytes_.size())
            std::memcpy(&value, &bytes_[pos_], sizeof(T));
        pos_ += sizeof(T);
        return value;
    }
    // A zero-terminated UTF-16 string of ASCII characters.
    std::string Text()
    {
        std::string text;
        // The terminating zero is consumed too, so the position is left on the field that follows.
        // A read past the end also gives zero, which ends a string that lacks its terminator.
        for (WORD c; (c = Get<WORD>()) != 0 && pos_ <= bytes_.size();)
            text += c < 0x80 ? static_cast<char>(c) : '?';
        return text;
    }
    // A name-or-ordinal field: "" for none, "#n" for an ordinal, else the name.
    std::string NameOrOrdinal()
    {
        // The first word decides the form. The words 0xFFFF, 0x0080 read as "#128", the same
        // notation that ResourceIdText uses.
        WORD first = Get<WORD>();
        if (first == 0)
            return "";
        if (first == 0xFFFF)
            return "#" + std::to_string(Get<WORD>());
        // The word was already the name's first character, so it is handed back before the text is
        // read.
        pos_ -= sizeof(WORD);
        return Text();
    }
    void AlignTo(size_t boundary, size_t origin = 0)
    {
        // Rounds up to the next multiple of the boundary and leaves an aligned position alone:
        // with boundary 4, position 70 gives 73 / 4 * 4 = 72, and 72 gives 75 / 4 * 4 = 72.
        pos_ = origin + (pos_ - origin + boundary - 1) / boundary * boundary;
    }
    size_t Pos() const { return pos_; }
    void Seek(size_t pos) { pos_ = pos; }

private:
    const std::vector<BYTE> &bytes_;
    size_t pos_ = 0;
};

TEST_F(Resources, AreExactlyTheSixTheFileNeeds)
{
    const std::set<ResourceEntry> expected = {
        {"#3", "#1", kNeutral},             // RT_ICON
        {"#5", "#101", kNeutral},           // RT_DIALOG
        {"#6", "#63", kNeutral},            // RT_STRING, entries 992 to 1007
        {"#14", "ICON_0", kNeutral},        // RT_GROUP_ICON
        {"#16", "#1", kNeutral},            // RT_VERSION
        {"#24", "#1", kEnglishUS},          // RT_MANIFEST
    };
    // Comparing whole sets makes an extra resource fail as surely as a missing one or one stored
    // under another language; the order of enumeration does not matter.
    EXPECT_EQ(ListResources(module_), expected);
}

TEST_F(Resources, DialogTemplateHasEveryFieldOfTheNotice)
{
    std::vector<BYTE> bytes = Bytes(RT_DIALOG, MAKEINTRESOURCEA(IDD_NOTICE), kNeutral);
    ASSERT_FALSE(bytes.empty());
    Reader r(bytes);

    // The reads must follow the stored order exactly, as each one moves the position. EXPECT lets
    // the test go on after a wrong value, and the later fields are still read from their right
    // places.
    EXPECT_EQ(r.Get<WORD>(), 1);                    // dlgVer
    EXPECT_EQ(r.Get<WORD>(), 0xFFFF);               // signature: DLGTEMPLATEEX
    EXPECT_EQ(r.Get<DWORD>(), 0u);                  // helpID
    EXPECT_EQ(r.Get<DWORD>(), 0u);                  // exStyle
    EXPECT_EQ(r.Get<DWORD>(), 0x80C808C8u);         // style
    // Spells the number out in named styles, so a reader can see what it asks for: WS_SYSMENU, for
    // one, gives the caption its system menu and close box.
    EXPECT_EQ(static_cast<DWORD>(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_CENTER |
                                 DS_MODALFRAME | DS_SHELLFONT), 0x80C808C8u);
    const WORD controls = r.Get<WORD>();
    EXPECT_EQ(controls, 2);
    EXPECT_EQ(r.Get<short>(), 0);                   // x
    EXPECT_EQ(r.Get<short>(), 0);                   // y
    EXPECT_EQ(r.Get<short>(), 228);                 // cx
    EXPECT_EQ(r.Get<short>(), 210);                 // cy
    EXPECT_EQ(r.NameOrOrdinal(), "");               // no menu
    EXPECT_EQ(r.NameOrOrdinal(), "");               // the default dialog class
    EXPECT_EQ(r.Text(), kNoticeCaption);
    // The font fields from here to the typeface are present only because DS_SHELLFONT includes
    // DS_SETFONT; without that style the controls would follow the caption directly.
    EXPECT_EQ(r.Get<WORD>(), 8);                    // point size
    EXPECT_EQ(r.Get<WORD>(), 400);                  // weight
    EXPECT_EQ(r.Get<BYTE>(), 0);                    // not italic
    EXPECT_EQ(r.Get<BYTE>(), DEFAULT_CHARSET);
    EXPECT_EQ(r.Text(), "MS Shell Dlg");

    struct Control {
        DWORD id;
        std::string windowClass, text;
        short x, y, cx, cy;
        DWORD style;
    };
    // Class ordinals 130 and 128 are the platform's static text and button. The layout is
    // symmetrical in the 228 units of width: the text leaves 10 on each side (10 + 208 + 10), and
    // the button's middle is at 89 + 25 = 114, half of 228.
    const Control expected[] = {
        {IDC_NOTICE_TEXT, "#130", "Text goes here.", 10, 10, 208, 168, 0x50020000},
        {IDC_NOTICE_OK, "#128", "OK", 89, 188, 50, 14, 0x50010F01},
    };
    EXPECT_EQ(static_cast<DWORD>(WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT), 0x50020000u);
    EXPECT_EQ(static_cast<DWORD>(WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON |
                                 BS_CENTER | BS_VCENTER), 0x50010F01u);
    for (const Control &want : expected) {
        SCOPED_TRACE(want.id);
        // Each control starts on a DWORD boundary, and the strings before it can end off one. The
        // alignment comes before a control and not after it, so no padding is expected behind the
        // last.
        r.AlignTo(sizeof(DWORD));
        EXPECT_EQ(r.Get<DWORD>(), 0u);              // helpID
        EXPECT_EQ(r.Get<DWORD>(), 0u);              // exStyle
        EXPECT_EQ(r.Get<DWORD>(), want.style);
        EXPECT_EQ(r.Get<short>(), want.x);
        EXPECT_EQ(r.Get<short>(), want.y);
        EXPECT_EQ(r.Get<short>(), want.cx);
        EXPECT_EQ(r.Get<short>(), want.cy);
        EXPECT_EQ(r.Get<DWORD>(), want.id);
        EXPECT_EQ(r.NameOrOrdinal(), want.windowClass);
        EXPECT_EQ(r.NameOrOrdinal(), want.text);
        EXPECT_EQ(r.Get<WORD>(), 0);                // no creation data
    }
    // Catches a further control or trailing data, which the loop over the two expected ones would
    // not see.
    EXPECT_EQ(r.Pos(), bytes.size()) << "bytes after the last control";
}

TEST_F(Resources, NoticeTextLoadsWholeAndAloneInItsBlock)
{
    // Loaded with room to spare, the text must come back whole and fit the
    // program's 1024-byte buffer with its terminating zero.
    char text[4096] = {};
    // The returned length leaves out the terminating zero, hence the limit of 1023 for a buffer of
    // 1024. With 4096 bytes here, a text too long for the program would show its true length and
    // not be cut to fit.
    int length = LoadStringA(module_, IDS_NOTICE_TEXT, text, sizeof text);
    EXPECT_STREQ(text, kNoticeText);
    EXPECT_EQ(length, static_cast<int>(std::strlen(kNoticeText)));
    EXPECT_LE(length, 1023);
    // For ASCII text the byte count equals the UTF-16 count, which the comparison of lengths in
    // the block below relies on, and the text reads the same in the usual ANSI code pages.
    for (const char *c = text; *c; ++c)
        ASSERT_LT(static_cast<unsigned char>(*c), 0x80) << "non-ASCII at " << (c - text);

    // Block 63 holds entries 992 to 1007; all but 1003 are empty.
    std::vector<BYTE> block = Bytes(RT_STRING, MAKEINTRESOURCEA(IDS_NOTICE_TEXT / 16 + 1), kNeutral);
    ASSERT_FALSE(block.empty());
    Reader r(block);
    // Block 63 starts at entry (63 - 1) * 16 = 992. Each entry is a length word followed by that
    // many UTF-16 units without a terminator, so an empty entry is just a zero word and the next
    // one is found by skipping the text.
    for (UINT id = 992; id <= 1007; ++id) {
        WORD length16 = r.Get<WORD>();
        EXPECT_EQ(length16, id == IDS_NOTICE_TEXT ? std::strlen(kNoticeText) : 0u) << id;
        r.Seek(r.Pos() + length16 * sizeof(WCHAR));
    }
    EXPECT_EQ(r.Pos(), block.size());
}

// One node of a version block: its key and its children, in stored order.
struct VersionNode {
    std::string key;
    std::vector<VersionNode> children;
};

VersionNode ReadVersionNode(Reader &r)
{
    // Lengths count from the node's own first byte, so the start is kept to work out where the
    // node ends.
    const size_t start = r.Pos();
    const WORD length = r.Get<WORD>();
    const WORD valueLength = r.Get<WORD>();
    const WORD type = r.Get<WORD>();           // 1: the value is text, counted in WCHARs
    VersionNode node{r.Text(), {}};
    // Padding follows the key, and again the value. For the root, 6 bytes of header and 32 of key
    // end at 38, so its 52-byte value starts at 40 and its first child at 92.
    r.AlignTo(sizeof(DWORD));
    r.Seek(r.Pos() + (type == 1 ? valueLength * sizeof(WCHAR) : valueLength));
    r.AlignTo(sizeof(DWORD));
    // Children fill the rest of the node's length. Each recursive call leaves the reader on the
    // DWORD boundary after its node, which is where the next sibling starts.
    while (r.Pos() < start + length)
        node.children.push_back(ReadVersionNode(r));
    // Goes to the end that the node itself states, since the alignment after a value may already
    // have stepped past it. The stated length leaves out the padding that follows, so that is
    // skipped separately.
    r.Seek(start + length);
    r.AlignTo(sizeof(DWORD));
    return node;
}

std::vector<std::string> Keys(const VersionNode &node)
{
    // Takes one level only and keeps the stored order, so comparing the result checks the order as
    // well as the names.
    std::vector<std::string> keys;
    for (const VersionNode &child : node.children)
        keys.push_back(child.key);
    return keys;
}

TEST_F(Resources, VersionBlockReadsBackThroughTheVersionApi)
{
    const std::string path = NoticePath();
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), nullptr);
    ASSERT_GT(size, 0u);
    // VerQueryValueA returns pointers into this buffer, so it has to live as long as fixed,
    // translation and the string values are in use.
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &length));
    ASSERT_EQ(length, sizeof *fixed);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwStrucVersion, 0x00010000u);
    // The high word is the major and the low word the minor number: 0x00010000 is 1 and 0.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);     // 1.0
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);              // .0.0
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);
    EXPECT_EQ(fixed->dwFileFlagsMask, 0u);
    EXPECT_EQ(fixed->dwFileFlags, 0u);
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS__WINDOWS32));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
    EXPECT_EQ(fixed->dwFileSubtype, 0u);
    EXPECT_EQ(fixed->dwFileDateMS, 0u);
    EXPECT_EQ(fixed->dwFileDateLS, 0u);

    WORD *translation = nullptr;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                               reinterpret_cast<void **>(&translation), &length));
    ASSERT_EQ(length, 2 * sizeof(WORD));
    // Written as hexadecimal digits one after the other, the two words form 0c0904b0, the key of
    // the string table queried below.
    EXPECT_EQ(translation[0], 0x0C09);
    EXPECT_EQ(translation[1], 0x04B0);

    // The order of the rows matters: their keys are gathered in expectedKeys and compared with the
    // stored order at the end.
    const std::pair<const char *, const char *> strings[] = {
        {"Comments", "A placeholder EXE to explain that you must run Photoshop instead."},
        {"CompanyName", "Orvelin"},
        {"FileDescription", "Orvelin Plugin Placeholder EXE"},
        {"FileVersion", "1, 0, 0, 0"},
        {"InternalName", "RIVuvodaVeder"},
        {"LegalCopyright", "Copyright (C) 2026 Orvelin"},
        {"OriginalFilename", "RIVuvodaVeder.exe"},
        {"ProductName", "Orvelin Plugin Placeholder EXE"},
        {"ProductVersion", "1, 0, 0, 0"},
    };
    std::vector<std::string> expectedKeys;
    for (const auto &entry : strings) {
        std::string query = std::string("\\StringFileInfo\\0c0904b0\\") + entry.first;
        char *value = nullptr;
        EXPECT_TRUE(VerQueryValueA(info.data(), query.c_str(),
                                   reinterpret_cast<void **>(&value), &length)) << query;
        // A missing key leaves value null; the empty string stands in for it, so that the failure
        // is reported and the other keys are still checked.
        EXPECT_STREQ(value ? value : "", entry.second) << query;
        expectedKeys.push_back(entry.first);
    }

    // The stored layout, key by key: the version API finds keys in any order.
    std::vector<BYTE> block = Bytes(RT_VERSION, MAKEINTRESOURCEA(VS_VERSION_INFO), kNeutral);
    Reader r(block);
    VersionNode root = ReadVersionNode(r);
    EXPECT_EQ(r.Pos(), block.size());
    EXPECT_EQ(root.key, "VS_VERSION_INFO");
    // ASSERT and not EXPECT, as the lines below index into children that exist only if these lists
    // match.
    ASSERT_EQ(Keys(root), (std::vector<std::string>{"StringFileInfo", "VarFileInfo"}));
    ASSERT_EQ(Keys(root.children[0]), std::vector<std::string>{"0c0904b0"});
    EXPECT_EQ(Keys(root.children[0].children[0]), expectedKeys);
    EXPECT_EQ(Keys(root.children[1]), std::vector<std::string>{"Translation"});
}

TEST_F(Resources, IconIsOneOpaque16ColourImageInGroupIcon0)
{
    std::vector<BYTE> group = Bytes(RT_GROUP_ICON, "ICON_0", kNeutral);
    const BYTE expectedGroup[] = {
        0, 0, 1, 0, 1, 0,                   // reserved, type 1 (icon), one entry
        32, 32, 16, 0,                      // width, height, colours, reserved
        1, 0, 4, 0,                         // planes, bit count
        0xE8, 0x02, 0, 0,                   // 744 bytes
        1, 0,                               // image identifier 1
    };
    EXPECT_EQ(group, std::vector<BYTE>(expectedGroup, expectedGroup + sizeof expectedGroup));

    std::vector<BYTE> image = Bytes(RT_ICON, MAKEINTRESOURCEA(1), kNeutral);
    // 744 is a header of 40 bytes, 16 palette entries of 4, 32 rows of 16 bytes at two pixels a
    // byte, and a mask of 32 rows of 4 bytes: 40 + 64 + 512 + 128. The offsets below depend on
    // this size, hence the ASSERT.
    ASSERT_EQ(image.size(), 744u);
    BITMAPINFOHEADER header;
    std::memcpy(&header, image.data(), sizeof header);
    EXPECT_EQ(header.biSize, 40u);
    EXPECT_EQ(header.biWidth, 32);
    // An icon's header counts the colour image and its mask as one stack, so 32 rows are stated as
    // 64. The 640 bytes of biSizeImage likewise cover both, 512 + 128.
    EXPECT_EQ(header.biHeight, 64);
    EXPECT_EQ(header.biPlanes, 1);
    EXPECT_EQ(header.biBitCount, 4);
    EXPECT_EQ(header.biCompression, 0u);
    EXPECT_EQ(header.biSizeImage, 640u);
    EXPECT_EQ(header.biXPelsPerMeter, 0);
    EXPECT_EQ(header.biYPelsPerMeter, 0);
    EXPECT_EQ(header.biClrUsed, 0u);
    EXPECT_EQ(header.biClrImportant, 0u);

    const DWORD palette[16] = {     // 0x00RRGGBB, the standard order
        0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
        0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF,
    };
    for (int i = 0; i < 16; ++i) {
        const BYTE *quad = &image[40 + 4 * i];   // blue, green, red, reserved
        // Puts the stored blue, green, red order back into 0x00RRGGBB: entry 1, at offset 44, must
        // have 0x80 in its third byte to give 0x800000.
        EXPECT_EQ(static_cast<DWORD>(quad[2] << 16 | quad[1] << 8 | quad[0]), palette[i]) << i;
        EXPECT_EQ(quad[3], 0) << i;
    }
    // The mask starts at offset 616. A clear bit means that the pixel is drawn in its colour, so a
    // mask of zeros makes the whole square opaque.
    for (size_t i = 40 + 64 + 512; i < image.size(); ++i)
        ASSERT_EQ(image[i], 0) << "AND mask byte " << i << " is set";

    // The platform picks this image from the group and builds an icon from it.
    EXPECT_EQ(LookupIconIdFromDirectoryEx(group.data(), TRUE, 32, 32, LR_DEFAULTCOLOR), 1);
    HICON icon = CreateIconFromResourceEx(image.data(), image.size(), TRUE, 0x00030000,
                                          32, 32, LR_DEFAULTCOLOR);
    EXPECT_NE(icon, nullptr);
    // An icon built from resource bits belongs to the caller and has to be destroyed here.
    DestroyIcon(icon);
    // With index -1 and no arrays to fill, the function returns the number of icons in the file.
    EXPECT_EQ(ExtractIconExA(NoticePath().c_str(), -1, nullptr, nullptr, 0), 1u);
}

TEST_F(Resources, ManifestIsTheBare86ByteAssembly)
{
    static const char expected[] =
        "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\r\n"
        "</assembly>";
    static_assert(sizeof expected - 1 == 86, "73 + 2 + 11 bytes");
    std::vector<BYTE> manifest = Bytes(RT_MANIFEST, MAKEINTRESOURCEA(1), kEnglishUS);
    // Building the string from the whole byte range compares the length too, so a byte order mark
    // or a stored terminating zero would fail. A missing manifest gives an empty string and fails
    // in the same way.
    EXPECT_EQ(std::string(manifest.begin(), manifest.end()), expected);
}

} // namespace
