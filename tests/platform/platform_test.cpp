#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/config_file.h"
#include "platform/file_filter.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/language_id.h"
#include "platform/visible_text.h"
#include "tests/ledger/private_mounts.h"

namespace {

TEST(LanguageId, FromLocaleNames) {
  // The part after a dot or an at sign does not affect the result. An unknown country falls back
  // to its language, so de_XX gives the same id as plain de, while an unknown language, C, POSIX
  // and an empty name all end at 0409.
  const std::pair<const char*, const wchar_t*> cases[] = {
      {"zh_CN.UTF-8", L"0804"}, {"en_US.UTF-8", L"0409"},
      {"de_DE@euro", L"0407"},  {"fr_FR", L"040C"},
      {"zh_TW.UTF-8", L"0404"}, {"en_GB", L"0809"},
      {"ja_JP.UTF-8", L"0411"}, {"pt_BR", L"0416"},
      {"de_XX", L"0407"},       {"de", L"0407"},
      {"C", L"0409"},           {"POSIX", L"0409"},
      {"C.UTF-8", L"0409"},     {"", L"0409"},
      {"xx_YY", L"0409"},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(LanguageIdForLocaleName(name), id) << name;
}

TEST(Ini, ReaderSemantics) {
  // The wanted section appears twice in different case. Only the first is searched, so "late" must
  // not be found, and neither must "key", which belongs to [Other]. Blanks around the section
  // name, key and value are there to be trimmed.
  const std::wstring text =
      L"; comment\r\n"
      L"[Other]\r\nkey=other\r\n"
      L"  [ ctrlStringTable ]  \r\n"
      L"  1016  =   重启设备   \r\n"
      L"QUOTED=\"  kept blanks  \"\r\n"
      L"half=\"open\r\n"
      L"empty=\r\n"
      L"eq=a=b\r\n"
      L"[ctrlstringtable]\r\n"
      L"late=in a second section of the same name\r\n";
  EXPECT_EQ(IniFind(text, L"CTRLSTRINGTABLE", L"1016"), L"重启设备");
  // Blanks survive only inside a complete pair of quotes, and the pair itself is removed. A lone
  // opening quote, as in "half", is ordinary text and stays.
  EXPECT_EQ(IniFind(text, L"CtrlStringTable", L"quoted"), L"  kept blanks  ");
  EXPECT_EQ(IniFind(text, L"CTRLSTRINGTABLE", L"half"), L"\"open");
  // A key with nothing after the equals sign yields an empty string, whereas an absent key yields
  // nullopt, so callers can tell the two apart.
  EXPECT_EQ(IniFind(text, L"CTRLSTRINGTABLE", L"empty"), L"");
  // Only the first equals sign separates key from value.
  EXPECT_EQ(IniFind(text, L"CTRLSTRINGTABLE", L"eq"), L"a=b");
  EXPECT_EQ(IniFind(text, L"CTRLSTRINGTABLE", L"missing"), std::nullopt);
  EXPECT_EQ(IniFind(text, L"CTRLSTRINGTABLE", L"key"), std::nullopt);
  EXPECT_EQ(IniFind(text, L"CTRLSTRINGTABLE", L"late"), std::nullopt);
  EXPECT_EQ(IniFind(text, L"Nowhere", L"key"), std::nullopt);
}

TEST(Ini, ValueIsCutAt259Characters) {
  const std::wstring long300(300, L'字');
  const auto v = IniFind(L"[S]\nk=" + long300 + L"\n", L"S", L"k");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, std::wstring(kIniValueMax, L'字'));
}

TEST(Ini, EncodingsOnDisk) {
  // The text contains NUL bytes, so its length must come from sizeof and not from strlen. The
  // array has 21 bytes, the last being the terminator the compiler adds; subtracting one leaves
  // the 20 bytes of the file.
  static const char kUtf16[] = "\xFF\xFE[\0S\0]\0\n\0k\0=\0\xBE\x8B\x07\x59\n\0";
  const std::string dir = ::testing::TempDir();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"plain.ini", "[S]\nk=设备\n"},
      {"bom.ini", "\xEF\xBB\xBF[S]\nk=设备\n"},
      // UTF-16LE with its mark: "[S]\nk=设备\n"
      {"utf16.ini", std::string(kUtf16, sizeof kUtf16 - 1)},
  };
  for (const Case& c : cases) {
    const std::string path = dir + "/" + c.name;
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(c.bytes.data(), 1, c.bytes.size(), f);
    fclose(f);
    // Widening the path byte by byte is correct only while the path is ASCII. The section and key
    // are asked for in the opposite case to the file's.
    EXPECT_EQ(ReadIniString(std::wstring(path.begin(), path.end()), L"s", L"K"), L"设备") << c.name;
  }
  // Unlike IniFind, this call reports a file that cannot be read as an empty string, the same as
  // an empty value.
  EXPECT_EQ(ReadIniString(L"/nonexistent/x.ini", L"S", L"k"), L"");
  EXPECT_EQ(ReadIniString(L"", L"S", L"k"), L"");
}

TEST(Files, Wildcards) {
  EXPECT_TRUE(WildcardMatch(L"*.ini", L"cn.ini"));
  EXPECT_TRUE(WildcardMatch(L"*.ini", L"EN.INI"));
  EXPECT_TRUE(WildcardMatch(L"*.ini", L".ini"));
  // The pattern must cover the whole name, so a match at the front is not enough.
  EXPECT_FALSE(WildcardMatch(L"*.ini", L"cn.ini.bak"));
  EXPECT_FALSE(WildcardMatch(L"*.ini", L"cnini"));
  // This pattern also accepts a name without a dot, although the dot in *.ini is required, as
  // "cnini" shows.
  EXPECT_TRUE(WildcardMatch(L"*.*", L"QZVN0001"));
  EXPECT_TRUE(WildcardMatch(L"a?c*", L"abcdef"));
  EXPECT_FALSE(WildcardMatch(L"a?c", L"ac"));
}

TEST(Files, ListingHoldsRegularFilesOnly) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/sorbeck-list-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/en.ini") << "[Language]\nid=0409\n";
  // Each entry's name fits *.ini, so only its file type can keep it out of the list.
  ASSERT_EQ(mkfifo((dir + "/fifo.ini").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir + "/dir.ini").c_str(), 0700), 0);
  // The relative target is resolved from the link's own folder and leads to a regular file, so
  // this link is listed. The next one leads to a device and is not.
  ASSERT_EQ(symlink("en.ini", (dir + "/link.ini").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir + "/zero.ini").c_str()), 0);
  std::vector<std::wstring> names = ListDirectory(FromCodePage(dir), L"*.ini", true);
  // Directory order is unspecified, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"en.ini", L"link.ini"}));
  for (const char* n : {"en.ini", "fifo.ini", "link.ini", "zero.ini"}) unlink((dir + "/" + n).c_str());
  rmdir((dir + "/dir.ini").c_str());
  rmdir(dir.c_str());
}

// What the program reads whole (language files, the settings, probe lists): a regular
// file only, never waiting on a FIFO, and no more than asked for.
TEST(Files, ReadRegularFileTakesRegularFilesOnly) {
  char tmpl[] = "/tmp/sorbeck-read-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/plain") << "0123456789";
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0700), 0);
  const struct {
    const char* name;
    std::size_t most;
    int error;
    const char* text;
  } cases[] = {{"plain", 64, 0, "0123456789"},
               {"plain", 4, EFBIG, "0123"},
               {"fifo", 64, EINVAL, ""},
               {"folder", 64, EISDIR, ""},
               {"missing", 64, ENOENT, ""}};
  for (const auto& c : cases) {
    std::string text = "left over";
    EXPECT_EQ(ReadRegularFile(dir + "/" + c.name, c.most, &text), c.error) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
  // The settings file a FIFO stands in for is passed over, not waited on.
  const std::string config = dir + "/config/sorbeck";
  ASSERT_EQ(mkdir((dir + "/config").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((config + "/sorbeck.conf").c_str(), 0600), 0);
  setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  const ConfigFile read = ReadConfigFiles({"ledger"});
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(std::count(read.read.begin(), read.read.end(), config + "/sorbeck.conf"), 0);
  std::filesystem::remove_all(dir);
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A save never puts a regular file where a FIFO, a folder or a dangling link stood;
// a link to a regular file is followed, and the file it names is replaced.
TEST(Files, AtomicWriteReplacesRegularFilesOnly) {
  char tmpl[] = "/tmp/sorbeck-write-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::vector<std::uint8_t> bytes = {'n', 'e', 'w'};
  std::ofstream(dir + "/old.csv") << "old";
  ASSERT_EQ(mkfifo((dir + "/fifo.csv").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir + "/dir.csv").c_str(), 0700), 0);
  ASSERT_EQ(symlink("old.csv", (dir + "/link.csv").c_str()), 0);
  ASSERT_EQ(symlink("fifo.csv", (dir + "/to-fifo.csv").c_str()), 0);
  ASSERT_EQ(symlink("gone.csv", (dir + "/dangling.csv").c_str()), 0);

  for (const char* name : {"fifo.csv", "dir.csv", "to-fifo.csv", "dangling.csv"}) {
    const std::string path = dir + "/" + name;
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    EXPECT_EQ(WriteFileAtomically(path, bytes), kNotARegularFile) << name;
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0) << name;
    EXPECT_EQ(after.st_mode, before.st_mode) << name;
    EXPECT_EQ(after.st_ino, before.st_ino) << name;
  }
  EXPECT_EQ(WriteErrorText(kNotARegularFile), "not a regular file");

  EXPECT_EQ(WriteFileAtomically(dir + "/link.csv", bytes), 0);
  struct stat link {};
  ASSERT_EQ(lstat((dir + "/link.csv").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(FileText(dir + "/old.csv"), "new");

  EXPECT_EQ(WriteFileAtomically(dir + "/fresh.csv", bytes), 0);
  EXPECT_EQ(FileText(dir + "/fresh.csv"), "new");

  std::vector<std::string> left;
  for (const std::wstring& n : ListDirectory(FromCodePage(dir), L"*", false)) left.push_back(ToUtf8(n));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"dangling.csv", "dir.csv", "fifo.csv", "fresh.csv", "link.csv", "old.csv",
                                            "to-fifo.csv"}));
  for (const char* n : {"old.csv", "fifo.csv", "link.csv", "to-fifo.csv", "dangling.csv", "fresh.csv"})
    unlink((dir + "/" + n).c_str());
  rmdir((dir + "/dir.csv").c_str());
  rmdir(dir.c_str());
}

// A character device (the null device's numbers) made on a tmpfs of a private mount
// namespace, so nothing under /dev is ever a target: it stays a device. Needs root for
// mknod; the namespace keeps the node from the host.
TEST(Files, AtomicWriteLeavesADeviceNodeAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "mknod needs root";
  if (const std::string why = private_mounts::Enter(); !why.empty()) GTEST_SKIP() << why;
  const private_mounts::Tmpfs fs("/tmp/sorbeck-write-devices", "64k");
  ASSERT_TRUE(fs.Error().empty()) << fs.Error();
  const std::string node = "/tmp/sorbeck-write-devices/null";
  ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << std::strerror(errno);
  EXPECT_EQ(WriteFileAtomically(node, {'x'}), kNotARegularFile);
  struct stat st {};
  ASSERT_EQ(lstat(node.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  unlink(node.c_str());
}

// Device texts: UTF-8 when they are valid UTF-8, else GBK (as GB 18030).
TEST(CodePage, Utf8ElseGb18030) {
  const std::pair<std::string, std::wstring> cases[] = {
      {"V1.2.3", L"V1.2.3"},
      {"\xe7\x89\x88\xe6\x9c\xac", L"版本"},        // UTF-8
      {"\xb0\xe6\xb1\xbe", L"版本"},                // GBK
      {"\xd6\xd0\xce\xc4", L"中文"},                // GBK Wi-Fi name
      {"Lab-\xd6\xd0\xce\xc4-5G", L"Lab-中文-5G"},  // mixed with ASCII
      {"\x81\x30\x81\x30", std::wstring(1, 0x80)},  // a four-byte sequence
      {"\xff\xfe", L"<0xFF><0xFE>"},                // neither: each stray byte spelled
      {"ab\xb0", L"ab<0xB0>"},                      // cut GBK pair
      {"\xe7\x89\x88\xff", L"版<0xFF>"},            // UTF-8 with a stray byte
      {"\xef\xbb\xbfQZVN", L"\uFEFFQZVN"},          // a leading byte-order mark is kept
      {"", L""},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(FromCodePage(bytes), text) << bytes;
  // Two UIDs that differ in a byte that is no text never show alike.
  EXPECT_NE(VisibleUtf8("QZVN-\xfe"), VisibleUtf8("QZVN-\xff"));
  EXPECT_EQ(VisibleUtf8("\xef\xbb\xbfQZVN-123456-ABCDE"), "<U+FEFF>QZVN-123456-ABCDE");
  EXPECT_EQ(ToUtf8(FromCodePage("\xef\xbb\xbfQZVN")), "\xef\xbb\xbfQZVN");
}

// What a device's text looks like on screen: every character that would hide, reorder
// or cut it is spelled out; letters, CJK, spaces and emoji stay as they are.
TEST(VisibleText, HiddenCharactersAreSpelledOut) {
  // Code points are written with at least four hex digits and more when needed, as in U+0009 and
  // U+10FFFF. Only the hidden character is replaced: after an escape byte, the "[2J" remains as
  // plain text.
  const std::pair<std::string, std::string> cases[] = {
      {"QZVN-123456-ABCDE", "QZVN-123456-ABCDE"},
      {"QZVN-\u202E123456-ABCDE", "QZVN-<U+202E>123456-ABCDE"},  // right-to-left override
      {"\u202EFW\u202D1.0gpj.exe", "<U+202E>FW<U+202D>1.0gpj.exe"},
      {"AB\u200BCD", "AB<U+200B>CD"},  // zero-width space
      {"A\u200C\u200D\u2060\uFEFFB", "A<U+200C><U+200D><U+2060><U+FEFF>B"},
      {"\u2066x\u2069\u061C\u200E\u200F", "<U+2066>x<U+2069><U+061C><U+200E><U+200F>"},
      {"line\u2028two\u2029", "line<U+2028>two<U+2029>"},  // separators
      {"a\tb\nc\rd", "a<U+0009>b<U+000A>c<U+000D>d"},      // C0
      {"SBKA-\x1b[2J", "SBKA-<U+001B>[2J"},                // an escape sequence
      {"\x7f\u0085\u009b", "<U+007F><U+0085><U+009B>"},    // DEL, C1
      {"soft\u00ADhyphen", "soft<U+00AD>hyphen"},
      {"\u3164\u115F\uFFA0", "<U+3164><U+115F><U+FFA0>"},              // Hangul fillers
      {"x\uFE0F\U000E0041\U000E007F", "x<U+FE0F><U+E0041><U+E007F>"},  // selector, tags
      {"\uFFFE\U0010FFFF\uFDD0", "<U+FFFE><U+10FFFF><U+FDD0>"},        // noncharacters
      {"办公室 Wi-Fi\u3000二楼", "办公室 Wi-Fi\u3000二楼"},            // spaces are gaps
      {"caf\u00e9 \U0001F4F7 \u00A0x", "caf\u00e9 \U0001F4F7 \u00A0x"},
      {"\xd6\xd0\xce\xc4", "中文"},  // GBK, read as FromCodePage reads it
      {"", ""},
  };
  for (const auto& [bytes, shown] : cases) EXPECT_EQ(VisibleUtf8(bytes), shown) << bytes;
  // Every code point of the table's Unicode categories is caught, not only the samples.
  for (char32_t c : {0x0000u, 0x001Fu, 0x0080u, 0x009Fu, 0x0600u, 0x0605u, 0x180Eu, 0x202Au, 0x206Fu, 0xFFF9u, 0xFFFBu,
                     0x110BDu, 0x1343Fu, 0x1BCA3u, 0x1D173u, 0xE0001u, 0xE01EFu})
    EXPECT_TRUE(IsHiddenCharacter(c)) << std::hex << c;
  // Several of these sit right beside a hidden range, which guards its edges: U+0020 follows
  // U+001F, U+00A0 follows U+009F, and U+200A precedes U+200B.
  for (char32_t c :
       {0x0020u, 0x0041u, 0x00A0u, 0x00E9u, 0x2000u, 0x200Au, 0x2030u, 0x3000u, 0x4E2Du, 0xFFFDu, 0x1F4F7u, 0x20000u})
    EXPECT_FALSE(IsHiddenCharacter(c)) << std::hex << c;
}

TEST(FileFilter, DesktopFormToQt) {
  // Labels and patterns alternate between the bars. A pattern already repeated in the label is not
  // shown twice, and *.* becomes a single star because Qt would otherwise demand a dot in the
  // name.
  EXPECT_EQ(QtFileFilterFromDesktop(L"安装包(*.bin)|*.bin|配置文件(*.cfg)|*.cfg|所有文件(*.*)|*.*||"),
            L"安装包 (*.bin);;配置文件 (*.cfg);;所有文件 (*)");
  EXPECT_EQ(QtFileFilterFromDesktop(L"BMP(*.bmp)|*.bmp"), L"BMP (*.bmp)");
  EXPECT_EQ(QtFileFilterFromDesktop(L"Pics|*.bmp;*.png||"), L"Pics (*.bmp *.png)");
}

}  // namespace
