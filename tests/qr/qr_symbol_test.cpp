// The QR symbol, its pixel images and the BMP file. The file is checked by decoding its
// bytes here, and the symbol against libqrencode called directly.
#include <gtest/gtest.h>
#include <qrencode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qr/qr_symbol.h"

namespace fs = std::filesystem;

namespace {

std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t Le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::vector<std::uint8_t> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A 24-bit BMP read back: each pixel as 0xRRGGBB, rows from the top as shown.
struct Decoded {
  int width = 0, height = 0;
  std::vector<std::vector<std::uint32_t>> rows;
  bool Black(int x, int y) const { return rows[y][x] == 0x000000; }
};

Decoded DecodeBmp(const std::vector<std::uint8_t>& b) {
  Decoded d;
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M' || Le16(b, 28) != 24) return d;
  const std::int32_t w = static_cast<std::int32_t>(Le32(b, 18));
  const std::int32_t h = static_cast<std::int32_t>(Le32(b, 22));
  const bool topDown = h < 0;
  d.width = w;
  d.height = topDown ? -h : h;
  const std::size_t rowSize = (3 * static_cast<std::size_t>(w) + 3) / 4 * 4;
  const std::size_t offset = Le32(b, 10);
  if (b.size() < offset + rowSize * d.height) return {};
  d.rows.resize(d.height);
  for (int stored = 0; stored < d.height; ++stored) {
    const int shown = topDown ? stored : d.height - 1 - stored;
    const std::uint8_t* p = b.data() + offset + rowSize * stored;
    for (int x = 0; x < w; ++x, p += 3) d.rows[shown].push_back(p[2] << 16 | p[1] << 8 | p[0]);
  }
  return d;
}

// The 7 x 7 finder pattern with its top-left module at (mx, my), 8 pixels a module:
// a dark ring, a light ring, a dark 3 x 3 core.
bool FinderAt(const Decoded& d, int mx, int my) {
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c < 7; ++c) {
      const bool ring = r == 0 || r == 6 || c == 0 || c == 6;
      const bool core = r >= 2 && r <= 4 && c >= 2 && c <= 4;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
          if (d.Black(8 * (mx + c) + x, 8 * (my + r) + y) != (ring || core)) return false;
    }
  return true;
}

struct TempDir {
  TempDir() {
    std::string t = (fs::temp_directory_path() / "sorbeck-qr-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::vector<std::string> Names() const {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(path)) n.push_back(e.path().filename().string());
    return n;
  }
  fs::path path;
};

qr::CUnityBmp ImageOf(const std::string& text) {
  qr::CUnityBmp image;
  const auto symbol = qr::EncodeUid(text);
  if (symbol) qr::DrawSymbol(*symbol, &image);
  return image;
}

}  // namespace

TEST(QrBmp, OneCharacterUidGivesTheVersionOneFile) {
  TempDir dir;
  const fs::path file = dir.path / "uid.bmp";
  ASSERT_TRUE(qr::WriteBmpFile(file.string(), ImageOf("7")).ok);
  const std::vector<std::uint8_t> b = ReadFile(file);

  ASSERT_EQ(b.size(), 84726u);
  EXPECT_EQ(b[0], 'B');
  EXPECT_EQ(b[1], 'M');
  EXPECT_EQ(Le32(b, 2), 84726u);
  EXPECT_EQ(Le32(b, 6), 0u);
  EXPECT_EQ(Le32(b, 10), 54u);
  EXPECT_EQ(Le32(b, 14), 40u);
  EXPECT_EQ(static_cast<std::int32_t>(Le32(b, 18)), 168);
  EXPECT_EQ(static_cast<std::int32_t>(Le32(b, 22)), -168);
  EXPECT_EQ(Le16(b, 26), 1);
  EXPECT_EQ(Le16(b, 28), 24);
  for (std::size_t at = 30; at < 54; at += 4) EXPECT_EQ(Le32(b, at), 0u) << "header offset " << at;

  const Decoded d = DecodeBmp(b);
  ASSERT_EQ(d.width, 168);
  ASSERT_EQ(d.height, 168);
  // Only black and white.
  for (const auto& row : d.rows)
    for (std::uint32_t px : row) ASSERT_TRUE(px == 0x000000 || px == 0xFFFFFF) << std::hex << px;
  // Standard orientation: finders upper left, upper right, lower left, none lower right.
  EXPECT_TRUE(FinderAt(d, 0, 0));
  EXPECT_TRUE(FinderAt(d, 14, 0));
  EXPECT_TRUE(FinderAt(d, 0, 14));
  EXPECT_FALSE(FinderAt(d, 14, 14));
}

TEST(QrBmp, ModulesMatchLibqrencodesSymbol) {
  const std::string uid = "VSTB-123456-ABCDE";
  QRcode* code = QRcode_encodeString(uid.c_str(), 0, QR_ECLEVEL_H, QR_MODE_8, 1);
  ASSERT_NE(code, nullptr);
  TempDir dir;
  const fs::path file = dir.path / "uid.bmp";
  ASSERT_TRUE(qr::WriteBmpFile(file.string(), ImageOf(uid)).ok);
  const Decoded d = DecodeBmp(ReadFile(file));
  const int w = code->width;
  ASSERT_EQ(d.width, 8 * w);
  ASSERT_EQ(d.height, 8 * w);
  // Every pixel of every 8 x 8 block has the colour of bit 0 of the module byte.
  for (int r = 0; r < w; ++r)
    for (int c = 0; c < w; ++c) {
      const bool dark = code->data[r * w + c] & 1;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) ASSERT_EQ(d.Black(8 * c + x, 8 * r + y), dark) << "module " << r << "," << c;
    }
  QRcode_free(code);
}

TEST(QrBmp, UpperAndLowerCaseGiveDifferentSymbols) {
  // Case-sensitive encoding: a lower-case UID is not folded into the upper-case one.
  const auto upper = qr::EncodeUid("ABCDEF");
  const auto lower = qr::EncodeUid("abcdef");
  ASSERT_TRUE(upper && lower);
  EXPECT_NE(upper->modules, lower->modules);
}

TEST(QrRender, ModuleBytesAreDrawnByBitZeroAlone) {
  // libqrencode marks function patterns in the upper bits; only bit 0 says dark.
  qr::Symbol s;
  s.width = 3;
  s.modules = {0x00, 0x01, 0x02, 0x03, 0xC0, 0xC1, 0x84, 0x85, 0xFE};
  qr::CUnityBmp image;
  ASSERT_TRUE(qr::DrawSymbol(s, &image));
  ASSERT_EQ(image.width, 24);
  ASSERT_EQ(image.height, 24);
  const bool dark[9] = {false, true, false, true, false, true, false, true, false};
  for (int m = 0; m < 9; ++m) {
    const int r = m / 3, c = m % 3;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        ASSERT_EQ(image.Pixel(8 * c + x, 8 * r + y), dark[m] ? 0xFF000000u : 0xFFFFFFFFu) << m;
  }
}

TEST(QrRender, SectionIsStoredBottomUp) {
  qr::Symbol s;
  s.width = 2;
  s.modules = {1, 0, 0, 0};  // only the top-left module dark
  qr::CUnityBmp image;
  ASSERT_TRUE(qr::DrawSymbol(s, &image));
  // The memory starts with the bottom row (light); its last row is the top (dark first).
  EXPECT_EQ(image.Bits().front(), 0xFFFFFFFFu);
  EXPECT_EQ(image.Bits()[15 * 16], 0xFF000000u);
}

TEST(QrRender, CanvasCentresTheSymbolWithTruncatedQuotients) {
  struct Case {
    const char* name;
    int modules;    // W
    int cw, ch;     // canvas
    int left, top;  // where image pixel (0, 0) lands: (CW - 8W) / 2, (CH - 8W) / 2 truncated toward zero
  };
  const Case cases[] = {
      {"smaller, even margins", 21, 286, 240, 59, 36},
      {"smaller, odd margins", 21, 287, 241, 59, 36},
      {"wider than the canvas", 25, 150, 301, -25, 50},
      {"larger both ways, odd", 25, 151, 99, -24, -50},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    qr::Symbol s;
    s.width = k.modules;
    // A pattern that tells every module apart from its neighbours.
    for (int i = 0; i < k.modules * k.modules; ++i) s.modules.push_back(static_cast<std::uint8_t>((i * 7 / 3) & 1));
    qr::CUnityBmp image;
    ASSERT_TRUE(qr::DrawSymbol(s, &image));
    qr::CUnityBmp canvas;
    canvas.width = k.cw;
    canvas.height = k.ch;
    ASSERT_TRUE(qr::CreateUniteBmp(&canvas));
    qr::FillWhite(&canvas);
    qr::CopyCentred(image, &canvas);
    for (int y = 0; y < k.ch; ++y)
      for (int x = 0; x < k.cw; ++x) {
        const int ix = x - k.left, iy = y - k.top;
        const bool inside = ix >= 0 && iy >= 0 && ix < image.width && iy < image.height;
        ASSERT_EQ(canvas.Pixel(x, y), inside ? image.Pixel(ix, iy) : 0xFFFFFFFFu) << x << "," << y;
      }
  }
}

TEST(QrRender, RenderUidFillsBothOrNeither) {
  qr::Rendering r;
  ASSERT_TRUE(qr::RenderUid("7", 286, 240, &r));
  EXPECT_EQ(r.image.width, 168);
  EXPECT_EQ(r.canvas.width, 286);
  EXPECT_EQ(r.canvas.height, 240);
  // Beyond a version 40 symbol at level H: the encoder fails and nothing is drawn.
  EXPECT_FALSE(qr::RenderUid(std::string(2000, 'x'), 286, 240, &r));
  EXPECT_FALSE(r.image.HasPixels());
  EXPECT_FALSE(r.canvas.HasPixels());
  EXPECT_TRUE(qr::BmpFileBytes(r.image).empty());
}

TEST(QrRender, CreationRefusesSizesNoScreenHas) {
  for (auto [w, h] : {std::pair{0, 10}, {10, -1}, {1 << 20, 1}, {1, 1 << 20}}) {
    qr::CUnityBmp b;
    b.width = w;
    b.height = h;
    EXPECT_FALSE(qr::CreateUniteBmp(&b)) << w << "x" << h;
    EXPECT_FALSE(b.HasPixels());
  }
}

TEST(QrFile, ReplacesAnExistingFileWhole) {
  TempDir dir;
  const fs::path file = dir.path / "label.bmp";
  std::ofstream(file) << std::string(100000, 'o');
  ASSERT_TRUE(qr::WriteBmpFile(file.string(), ImageOf("7")).ok);
  EXPECT_EQ(fs::file_size(file), 84726u);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"label.bmp"});
  // The usual mode for a new file, not a temporary file's private one.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(file).permissions()) & 0777, 0666 & ~mask);
}

TEST(QrFile, FailureLeavesNothingBehind) {
  TempDir dir;
  fs::create_directory(dir.path / "taken");
  std::ofstream(dir.path / "taken" / "inside") << "keep";
  // The name is a folder: the complete file cannot take its place.
  qr::WriteResult r = qr::WriteBmpFile((dir.path / "taken").string(), ImageOf("7"));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error, 0);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"taken"});
  EXPECT_TRUE(fs::exists(dir.path / "taken" / "inside"));
  // A folder that does not exist.
  r = qr::WriteBmpFile((dir.path / "missing" / "a.bmp").string(), ImageOf("7"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, ENOENT);
  // No picture: nothing is created.
  r = qr::WriteBmpFile((dir.path / "empty.bmp").string(), qr::CUnityBmp());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"taken"});
}

TEST(QrTerminal, HalfBlocksWithAQuietZone) {
  qr::Symbol s;
  s.width = 2;
  s.modules = {1, 0, 1, 1};
  // 2 + 2 x 4 = 10 module rows: 5 lines of 10 cells.
  const std::string plain = qr::TerminalText(s, false);
  std::vector<std::string> lines;
  std::string line;
  for (char ch : plain) {
    if (ch == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += ch;
    }
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], std::string(10, ' '));
  EXPECT_EQ(lines[1], std::string(10, ' '));
  // Module rows 4 and 5 hold the symbol: full block, then lower half block.
  EXPECT_EQ(lines[2], "    \u2588\u2584    ");
  EXPECT_EQ(lines[4], std::string(10, ' '));
  const std::string ansi = qr::TerminalText(s, true);
  EXPECT_EQ(ansi.rfind("\x1b[30;107m", 0), 0u);
  EXPECT_NE(ansi.find("\x1b[0m\n"), std::string::npos);
}
