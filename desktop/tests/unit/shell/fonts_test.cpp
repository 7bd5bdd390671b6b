/*
 * Tests desktop_fonts_handler, which answers request paths under /__desktop_fonts/ with files from
 * the fonts folder beside the program's executable. font.css, han-ui.woff2 and han- names with
 * three digits are served with their content types; other names, subfolders, links at the file or
 * at the folder, non-regular files, missing files, files over kMaxFontFileBytes and an unknown
 * executable path give no answer. Install builds a fresh temporary program folder for each case,
 * so a case can change files without affecting the next.
 */
#include "shell/fonts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.h"

namespace zephra_desktop::fonts {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Creates missing parent folders, then writes the content in binary mode, replacing any file
// already there.
void write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Makes an empty file and resizes it, which fills it with zero bytes, so a file of exactly the
// size limit needs no buffer of that size.
void write_size(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, size);
}

// A program folder with an executable path and its "fonts" folder.
struct Install {
    // dir is declared first so program and fonts, built from it, are initialised after it.
    TempDir dir;
    fs::path program = dir / "bin";
    fs::path fonts = program / "fonts";
    // Holds either a path or an error, as the handler takes it; the handler looks for the fonts
    // folder next to this path, and a test sets an error to cover an unknown executable.
    std::expected<fs::path, std::string> executable = program / "velune_desktop";

    Install() {
        write(fonts / "font.css", "@font-face{}");
        write(fonts / "han-ui.woff2", "ui");
        write(fonts / "han-007.woff2", "seven");
    }
    std::optional<FontFile> get(std::string_view path) const {
        return desktop_fonts_handler(executable, path);
    }
};

TEST(FontsTest, ServesTheThreeNameFormsWithTheirContentTypes) {
    Install install;
    struct Case {
        std::string_view path;
        std::string_view body;
        std::string_view type;
    };
    // The stylesheet is sent as UTF-8 text/css and both woff2 forms as font/woff2.
    for (const Case& c : {Case{"/__desktop_fonts/font.css", "@font-face{}", "text/css; charset=utf-8"},
                          Case{"/__desktop_fonts/han-ui.woff2", "ui", "font/woff2"},
                          Case{"/__desktop_fonts/han-007.woff2", "seven", "font/woff2"}}) {
        auto font = install.get(c.path);
        ASSERT_TRUE(font) << c.path;
        EXPECT_EQ(support::as_text(font->bytes), c.body) << c.path;
        EXPECT_EQ(font->content_type, c.type) << c.path;
    }
}

TEST(FontsTest, RefusesEveryOtherName) {
    Install install;
    write(install.fonts / "han-12.woff2", "x");
    write(install.fonts / "han-1234.woff2", "x");
    write(install.fonts / "han-abc.woff2", "x");
    write(install.fonts / "Font.css", "x");
    write(install.fonts / "sub" / "font.css", "x");
    write(install.fonts / "other.woff2", "x");
    // Each name here exists on disk, so the refusals come from the path check rather than a
    // missing file: wrong digit counts, letters, any case change of font.css, a subfolder, another
    // woff2 name, an empty name, a ".." step, a prefix not followed by a slash, and a path outside
    // the prefix.
    for (std::string_view path :
         {"/__desktop_fonts/han-12.woff2", "/__desktop_fonts/han-1234.woff2",
          "/__desktop_fonts/han-abc.woff2", "/__desktop_fonts/Font.css", "/__desktop_fonts/FONT.CSS",
          "/__desktop_fonts/sub/font.css", "/__desktop_fonts/other.woff2", "/__desktop_fonts/",
          "/__desktop_fonts/../fonts/font.css", "/__desktop_fontsX/font.css", "/font.css"}) {
        EXPECT_FALSE(install.get(path)) << path;
    }
}

TEST(FontsTest, SizeLimitIsInclusive) {
    Install install;
    // One file exactly at the limit and one a byte over show the limit is inclusive.
    write_size(install.fonts / "han-001.woff2", kMaxFontFileBytes);
    write_size(install.fonts / "han-002.woff2", kMaxFontFileBytes + 1);
    auto at_limit = install.get("/__desktop_fonts/han-001.woff2");
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->bytes.size(), kMaxFontFileBytes);
    EXPECT_FALSE(install.get("/__desktop_fonts/han-002.woff2"));
}

TEST(FontsTest, RefusesLinksAndMissingPieces) {
    {
        // A link to a file outside the folder.
        Install install;
        write(install.dir / "outside.woff2", "secret");
        fs::create_symlink(install.dir / "outside.woff2", install.fonts / "han-009.woff2");
        EXPECT_FALSE(install.get("/__desktop_fonts/han-009.woff2"));
    }
    {
        // A link to a file inside the folder is still a link.
        Install install;
        fs::remove(install.fonts / "han-ui.woff2");
        fs::create_symlink(install.fonts / "han-007.woff2", install.fonts / "han-ui.woff2");
        EXPECT_FALSE(install.get("/__desktop_fonts/han-ui.woff2"));
    }
    {
        // The fonts folder itself is a link.
        Install install;
        // The real folder moves aside and a directory link takes its name, so the files are still
        // reachable through the link.
        fs::rename(install.fonts, install.dir / "real-fonts");
        fs::create_directory_symlink(install.dir / "real-fonts", install.fonts);
        EXPECT_FALSE(install.get("/__desktop_fonts/font.css"));
    }
    {
        // A folder where a font file is expected; a file where the folder is expected.
        Install install;
        fs::create_directory(install.fonts / "han-010.woff2");
        EXPECT_FALSE(install.get("/__desktop_fonts/han-010.woff2"));
        fs::remove_all(install.fonts);
        // write replaces the removed folder with a regular file of the same name.
        write(install.fonts, "not a folder");
        EXPECT_FALSE(install.get("/__desktop_fonts/font.css"));
    }
    {
        Install install;
        EXPECT_FALSE(install.get("/__desktop_fonts/han-099.woff2"));  // missing file
        // Without an executable path there is no folder to look in, even for a name that exists.
        install.executable = std::unexpected(std::string("unknown executable"));
        EXPECT_FALSE(install.get("/__desktop_fonts/font.css"));
    }
}

// A request reads what the file holds (no 4 MiB buffer per request), and a FIFO in place of a font
// answers 404 at once instead of holding the main thread.
TEST(FontsTest, ReadsWhatTheFileHoldsAndOnlyRegularFiles) {
    Install install;
    auto css = install.get("/__desktop_fonts/font.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(css->bytes.size(), 12u);
    // A capacity below 4096 shows the buffer was sized to the 12-byte file, not to the limit.
    EXPECT_LT(css->bytes.capacity(), 4096u);

    // Opening a FIFO for reading blocks until a writer appears, so this check would hang if the
    // handler opened it before checking the file type.
    ASSERT_EQ(::mkfifo((install.fonts / "han-008.woff2").c_str(), 0600), 0);
    EXPECT_FALSE(install.get("/__desktop_fonts/han-008.woff2"));
}

TEST(FontsTest, PathWithinDirComparesWholeComponents) {
    // Paths are compared by whole components: the folder itself and anything below it are inside,
    // while a sibling with a longer name, a parent, and a relative path are not.
    EXPECT_TRUE(font_path_within_dir("/opt/app/fonts", "/opt/app/fonts"));
    EXPECT_TRUE(font_path_within_dir("/opt/app/fonts/x", "/opt/app/fonts"));
    EXPECT_FALSE(font_path_within_dir("/opt/app/fonts2", "/opt/app/fonts"));
    EXPECT_FALSE(font_path_within_dir("/opt/app", "/opt/app/fonts"));
    EXPECT_FALSE(font_path_within_dir("opt/app/fonts", "/opt/app/fonts"));
}

}  // namespace
}  // namespace zephra_desktop::fonts
