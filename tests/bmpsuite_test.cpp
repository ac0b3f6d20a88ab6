// The public BMP test suite against its author's reference renderings: every
// file that has a reference PNG converts to exactly its pixels, colour and
// alpha (where alpha is 0 the colour is not defined); every other file ends
// in a picture or a clean error. The suite is not part of the repository:
// it is read from ../shared/bmpsuite beside the project (or where
// MORVALIN_BMPSUITE says), and the tests skip, saying so, without it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "png_read.h"
#include "run_tool.h"

namespace {

std::string SuiteRoot() {
    const char* named = std::getenv("MORVALIN_BMPSUITE");
    return named != nullptr ? named : MORVALIN_BMPSUITE;
}

struct SuiteFile {
    std::string name;                 // "g/pal1.bmp"
    std::vector<std::string> references;  // PNG files in html/; none for bad files
};

// The pairs the suite's own page makes: a table row per file, its name in
// the first cell and its acceptable renderings in the third.
std::vector<SuiteFile> ReadSuitePage(const std::string& root) {
    std::ifstream in(root + "/html/bmpsuite.html");
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<SuiteFile> files;
    const std::regex cell("<td[^>]*>([^<]*(?:<(?!/td>)[^<]*)*)</td>");
    const std::regex image("img src=\"([^\"]+\\.png)\"");
    size_t at = 0;
    while ((at = page.find("<tr>", at)) != std::string::npos) {
        const size_t end = page.find("</tr>", at);
        const std::string row = page.substr(at, end - at);
        at = end;
        std::vector<std::string> cells;
        for (std::sregex_iterator it(row.begin(), row.end(), cell), last; it != last; ++it) cells.push_back((*it)[1]);
        if (cells.size() < 3) continue;
        SuiteFile file;
        file.name = cells[0];
        for (std::sregex_iterator it(cells[2].begin(), cells[2].end(), image), last; it != last; ++it)
            file.references.push_back((*it)[1]);
        files.push_back(file);
    }
    return files;
}

// Rows where the suite's own pixel values lie within a hair of half a step
// from the reference's, on the side the reference does not take: 11-bit
// 1690 is 210.53 (reference 210) and 357 is 44.47 (45); 64-bit 178 is 40.54
// (40). No scaling that keeps order gives both, so there the reference is
// met to within one step, by the rounding every other row shows.
struct GeneratorRows {
    const char* file;
    std::vector<uint32_t> rows;
};
const GeneratorRows kHalfStepRows[] = {{"q/rgb32-111110.bmp", {11, 52}}, {"q/rgba64.bmp", {53}}};

bool InHalfStepRow(const std::string& file, uint32_t row) {
    for (const GeneratorRows& entry : kHalfStepRows)
        if (file == entry.file)
            for (uint32_t r : entry.rows)
                if (r == row) return true;
    return false;
}

// Where the two pictures differ, or "" when they agree: the size, then the
// alpha of every pixel and the colour of every pixel that is not wholly
// transparent.
std::string Difference(const RgbaImage& made, const RgbaImage& reference, const std::string& file) {
    if (made.pixels.empty()) return "no PNG";
    if (made.width != reference.width || made.height != reference.height)
        return "size " + std::to_string(made.width) + "x" + std::to_string(made.height);
    for (size_t i = 0; i < made.pixels.size(); i += 4) {
        const bool transparent = reference.pixels[i + 3] == 0 && made.pixels[i + 3] == 0;
        const uint32_t row = static_cast<uint32_t>(i / 4 / made.width);
        const int tolerance = InHalfStepRow(file, row) ? 1 : 0;
        for (size_t c = transparent ? 3 : 0; c < 4; ++c)
            if (std::abs(made.pixels[i + c] - reference.pixels[i + c]) > tolerance) {
                std::ostringstream where;
                const size_t pixel = i / 4;
                where << "pixel (" << pixel % made.width << ", " << pixel / made.width << ") channel " << c << ": "
                      << int(made.pixels[i + c]) << " for " << int(reference.pixels[i + c]);
                return where.str();
            }
    }
    return "";
}

// A profile that exchanges red and green, carried and not applied: the
// pixels are the reference's with those two channels exchanged, and the
// profile is the one the bitmap embeds.
RgbaImage ExchangedRedAndGreen(RgbaImage picture) {
    for (size_t i = 0; i < picture.pixels.size(); i += 4) std::swap(picture.pixels[i], picture.pixels[i + 1]);
    return picture;
}

uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at) {
    return at + 4 <= bytes.size() ? static_cast<uint32_t>(bytes[at]) | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                        static_cast<uint32_t>(bytes[at + 3]) << 24
                                  : 0;
}

// The profile a version-5 header embeds (colour space "MBED"), read from
// the header's own fields; empty for any other bitmap.
std::vector<uint8_t> EmbeddedProfile(const std::string& path) {
    const std::vector<uint8_t> bytes = ReadFile(path);
    if (Le32(bytes, 14) != 124 || Le32(bytes, 14 + 56) != 0x4D424544) return {};
    const size_t at = 14 + static_cast<size_t>(Le32(bytes, 14 + 112));
    const size_t length = Le32(bytes, 14 + 116);
    if (at > bytes.size() || length > bytes.size() - at) return {};
    return std::vector<uint8_t>(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + length));
}

class BmpSuite : public testing::Test {
protected:
    void SetUp() override {
        root_ = SuiteRoot();
        files_ = ReadSuitePage(root_);
        if (files_.empty()) GTEST_SKIP() << "the BMP suite is not at " << root_ << " (set MORVALIN_BMPSUITE)";
    }
    std::string root_;
    std::vector<SuiteFile> files_;
};

TEST_F(BmpSuite, EveryFileWithAReferenceConvertsToItsPixels) {
    TempDir dir;
    std::string differences;
    int compared = 0;
    for (const SuiteFile& file : files_) {
        if (file.references.empty()) continue;
        ++compared;
        const std::string png = dir / "out.png";
        RemoveFile(png);
        const RunResult run = RunMorvalin({root_ + "/" + file.name, png}, dir.path());
        const RgbaImage made = ReadPngAsRgba(png);
        std::string difference = "?";
        for (const std::string& name : file.references) {
            RgbaImage reference = ReadPngAsRgba(root_ + "/html/" + name);
            if (file.name == "q/rgb24prof2.bmp") reference = ExchangedRedAndGreen(reference);
            difference = Difference(made, reference, file.name);
            if (difference.empty()) break;
        }
        if (difference.empty() && made.iccProfile != EmbeddedProfile(root_ + "/" + file.name))
            difference = "not the profile the bitmap embeds";
        if (!difference.empty())
            differences += "  " + file.name + ": " + difference + " (exit " + std::to_string(run.exitStatus) + ", " +
                           run.out + run.err + ")\n";
    }
    EXPECT_EQ(compared, 71);
    EXPECT_EQ(differences, "");
}

// Files without a reference (bad ones, and the embedded JPEG): a picture or
// a clean error, never a crash.
TEST_F(BmpSuite, EveryOtherFileEndsInAPictureOrACleanError) {
    TempDir dir;
    for (const SuiteFile& file : files_) {
        if (!file.references.empty()) continue;
        const std::string png = dir / "out.png";
        RemoveFile(png);
        const RunResult run = RunMorvalin({root_ + "/" + file.name, png}, dir.path());
        EXPECT_TRUE(run.exitStatus == 0 || run.exitStatus == 1) << file.name << ": " << run.err;
        if (run.exitStatus == 1) {
            EXPECT_FALSE(ReadPngAsRgba(png).pixels.empty()) << file.name;
        } else {
            EXPECT_FALSE(FileExists(png)) << file.name;
        }
    }
}

}  // namespace
