// Reads the built executable's PE headers from the file and checks what a
// release image must be: 32-bit GUI, hardened, importing only the platform.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "gtest_watcher.h"
#include "notice_path.h"

namespace {

class Image : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::ifstream in(NoticePath(), std::ios::binary);
        file_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    void SetUp() override
    {
        ASSERT_GT(file_.size(), sizeof(IMAGE_DOS_HEADER)) << NoticePath();
        const IMAGE_DOS_HEADER *dos = At<IMAGE_DOS_HEADER>(0);
        ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
        nt_ = At<IMAGE_NT_HEADERS32>(dos->e_lfanew);
        ASSERT_NE(nt_, nullptr);
        ASSERT_EQ(nt_->Signature, IMAGE_NT_SIGNATURE);
        ASSERT_EQ(nt_->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC);
        sections_ = reinterpret_cast<const IMAGE_SECTION_HEADER *>(
            reinterpret_cast<const BYTE *>(&nt_->OptionalHeader) +
            nt_->FileHeader.SizeOfOptionalHeader);
    }

    // A structure at a file offset, or null if the file is too short for it.
    template <typename T> static const T *At(size_t offset)
    {
        return offset + sizeof(T) <= file_.size()
                   ? reinterpret_cast<const T *>(file_.data() + offset) : nullptr;
    }

    // The file offset of a relative virtual address.
    size_t Offset(DWORD rva) const
    {
        for (WORD i = 0; i < nt_->FileHeader.NumberOfSections; ++i) {
            const IMAGE_SECTION_HEADER &s = sections_[i];
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.SizeOfRawData)
                return rva - s.VirtualAddress + s.PointerToRawData;
        }
        return file_.size();
    }

    const IMAGE_DATA_DIRECTORY &Directory(int index) const
    {
        return nt_->OptionalHeader.DataDirectory[index];
    }

    static std::vector<char> file_;
    const IMAGE_NT_HEADERS32 *nt_ = nullptr;
    const IMAGE_SECTION_HEADER *sections_ = nullptr;
};
std::vector<char> Image::file_;

TEST_F(Image, Is32BitGuiWithoutTimeStamp)
{
    EXPECT_EQ(nt_->FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
    EXPECT_TRUE(nt_->FileHeader.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE);
    EXPECT_TRUE(nt_->FileHeader.Characteristics & IMAGE_FILE_32BIT_MACHINE);
    EXPECT_FALSE(nt_->FileHeader.Characteristics & IMAGE_FILE_DLL);
    EXPECT_EQ(nt_->FileHeader.TimeDateStamp, 0u);
    EXPECT_EQ(nt_->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

// Windows 4.0 is the oldest the image declares it needs; a newer subsystem
// version would keep older systems' loaders from starting it.
TEST_F(Image, DeclaresWindows40AsTheOldestItNeeds)
{
    const IMAGE_OPTIONAL_HEADER32 &h = nt_->OptionalHeader;
    EXPECT_EQ(h.MajorSubsystemVersion, 4);
    EXPECT_EQ(h.MinorSubsystemVersion, 0);
    EXPECT_EQ(h.MajorOperatingSystemVersion, 4);
    EXPECT_EQ(h.MinorOperatingSystemVersion, 0);
}

TEST_F(Image, IsMarkedForAslrDepNoSehAndTerminalServer)
{
    const WORD flags = nt_->OptionalHeader.DllCharacteristics;
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE);
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_NX_COMPAT);
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_NO_SEH);
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE);

    // ASLR can only move an image that keeps its relocations.
    EXPECT_FALSE(nt_->FileHeader.Characteristics & IMAGE_FILE_RELOCS_STRIPPED);
    EXPECT_GT(Directory(IMAGE_DIRECTORY_ENTRY_BASERELOC).Size, 0u);
    // No safe-SEH table either: no handler is registered at all.
    EXPECT_EQ(Directory(IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG).Size, 0u);
}

TEST_F(Image, HasNoSectionBothWritableAndExecutable)
{
    for (WORD i = 0; i < nt_->FileHeader.NumberOfSections; ++i) {
        const IMAGE_SECTION_HEADER &s = sections_[i];
        std::string name(reinterpret_cast<const char *>(s.Name), strnlen(reinterpret_cast<const char *>(s.Name), 8));
        EXPECT_FALSE((s.Characteristics & IMAGE_SCN_MEM_WRITE) &&
                     (s.Characteristics & IMAGE_SCN_MEM_EXECUTE)) << name;
    }
}

TEST_F(Image, ImportsOnlyThePlatformsOwnLibrariesAndDelaysNone)
{
    std::set<std::string> libraries;
    const IMAGE_DATA_DIRECTORY &imports = Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    for (size_t at = Offset(imports.VirtualAddress);; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const IMAGE_IMPORT_DESCRIPTOR *d = At<IMAGE_IMPORT_DESCRIPTOR>(at);
        ASSERT_NE(d, nullptr) << "import table runs off the file";
        if (d->Name == 0)
            break;
        size_t name = Offset(d->Name);
        ASSERT_LT(name, file_.size());
        libraries.insert(file_.data() + name);
    }
    EXPECT_EQ(libraries, (std::set<std::string>{"KERNEL32.dll", "USER32.dll", "msvcrt.dll"}));
    EXPECT_EQ(Directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).Size, 0u);
}

TEST_F(Image, CarriesNoDebugDirectoryOrResourceTimeStamp)
{
    // A debug directory would carry a build id or a path to symbols.
    EXPECT_EQ(Directory(IMAGE_DIRECTORY_ENTRY_DEBUG).Size, 0u);
    const IMAGE_RESOURCE_DIRECTORY *root = At<IMAGE_RESOURCE_DIRECTORY>(
        Offset(Directory(IMAGE_DIRECTORY_ENTRY_RESOURCE).VirtualAddress));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->TimeDateStamp, 0u);
}

} // namespace
