// The executable's resources as Windows reads them: version information, manifest, icon group.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "oshelpers/wide_windows.h"
#include "support/windows_test_programs.h"

#include <winver.h>

namespace vellumo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::wstring resourcesExe() { return toWide(testing::besideTestProgram("vellumo_resources.exe")); }

TEST(WindowsResources, VersionInformation) {
    const std::wstring exe = resourcesExe();
    DWORD ignored = 0;
    // Zero means failure; otherwise this is the byte count the buffer below must have.
    const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
    ASSERT_GT(size, 0u) << systemErrorText(GetLastError());
    std::vector<unsigned char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    // VerQueryValueW hands back pointers into info, so the buffer has to stay alive as long as
    // fixed, tr and the strings are read.
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // MAKELONG takes the low word first, so (1, 0) is minor 1 and major 0.
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(1, 0)) << "0.1";
    EXPECT_EQ(fixed->dwFileVersionLS, 0u) << ".0.0";
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(1, 0));
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    struct Translation {
        WORD language;
        WORD codePage;
    }* tr = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&tr), &len));
    ASSERT_GE(len, sizeof(Translation));
    EXPECT_EQ(tr->language, 0x0804);
    EXPECT_EQ(tr->codePage, 1200);

    const auto value = [&](const std::wstring& name) -> std::string {
        wchar_t key[64];
        swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\", tr->language, tr->codePage);
        wchar_t* text = nullptr;
        UINT chars = 0;
        if (!VerQueryValueW(info.data(), (key + name).c_str(), reinterpret_cast<void**>(&text), &chars) || !text)
            return "<missing>";
        return fromWide(std::wstring(text));
    };
    EXPECT_EQ(value(L"ProductName"), "Vellumo 助手");
    EXPECT_EQ(value(L"ProductVersion"), "0.1.0");
    EXPECT_EQ(value(L"FileVersion"), "0.1.0.0");
    EXPECT_EQ(value(L"FileDescription"), "Windows client for Pix2Text OCR and PDF to Markdown");
}

class LoadedImage : public ::testing::Test {
protected:
    void SetUp() override {
        // As a data file the executable is mapped without running its code, which is enough to
        // read resources.
        module_ = LoadLibraryExW(resourcesExe().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_TRUE(module_) << systemErrorText(GetLastError());
    }
    void TearDown() override {
        // TearDown also runs when SetUp has failed, and then there is no module to free.
        if (module_) FreeLibrary(module_);
    }
    std::string resource(LPCWSTR type, WORD id) {
        HRSRC r = FindResourceW(module_, MAKEINTRESOURCEW(id), type);
        if (!r) return {};
        HGLOBAL g = LoadResource(module_, r);
        // The bytes are copied out, so the string stays good after the module is freed. A resource
        // that is not found gives an empty string, which the tests take as missing.
        return std::string(static_cast<const char*>(LockResource(g)), SizeofResource(module_, r));
    }
    HMODULE module_ = nullptr;
};

TEST_F(LoadedImage, ManifestWithDpiAwarenessInvokerLevelCommonControlsAndSupportedSystems) {
    const std::string manifest = resource(RT_MANIFEST, 1);
    ASSERT_FALSE(manifest.empty()) << "no RT_MANIFEST 1";
    EXPECT_THAT(manifest, HasSubstr(">PerMonitorV2</dpiAwareness>"));
    EXPECT_THAT(manifest, HasSubstr(">true/pm</dpiAware>"));
    EXPECT_THAT(manifest, HasSubstr(R"(level="asInvoker")"));
    EXPECT_THAT(manifest, HasSubstr(R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"));
    for (const char* os : {"35138b9a-5d96-4fbd-8e2d-a2440225f93a", "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",
                           "1f676c76-80e1-4239-95bb-83d0f6d0da78", "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"})
        EXPECT_THAT(manifest, HasSubstr(os));
}

#pragma pack(push, 2)
// Packing to 2 bytes makes an entry 14 bytes long, as it is stored in the resource. With the usual
// alignment it would be padded to 16, and the entries after the first would be read from the wrong
// place.
struct IconDirEntry {
    BYTE width, height, colors, reserved;
    WORD planes, bitCount;
    DWORD bytes;
    WORD id;
};
// The array of one stands for as many entries as count says.
struct IconDir {
    WORD reserved, type, count;
    IconDirEntry entries[1];
};
#pragma pack(pop)

TEST_F(LoadedImage, IconGroupHasSixSizes) {
    const std::string group = resource(RT_GROUP_ICON, 1);
    ASSERT_GE(group.size(), 6u) << "no RT_GROUP_ICON 1";
    const auto* dir = reinterpret_cast<const IconDir*>(group.data());
    ASSERT_EQ(dir->count, 6);
    // Six bytes of header and six entries of 14 come to 90. This has to hold before the loop reads
    // the entries.
    ASSERT_EQ(group.size(), 6 + 6 * sizeof(IconDirEntry));
    std::vector<int> sizes;
    for (int i = 0; i < dir->count; ++i) {
        const auto& e = dir->entries[i];
        // The width is a single byte, which cannot hold 256, so icon files store 0 for it.
        sizes.push_back(e.width == 0 ? 256 : e.width);
        EXPECT_EQ(e.width, e.height);
        EXPECT_EQ(e.bitCount, 32) << "with transparency";
        EXPECT_EQ(resource(RT_ICON, e.id).size(), e.bytes) << "icon image " << e.id;
    }
    EXPECT_THAT(sizes, ElementsAre(256, 128, 64, 48, 32, 16));
}

}  // namespace
}  // namespace vellumo
