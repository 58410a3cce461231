// The UID QR code window under the offscreen platform: its picture, the save through
// button 1500, a failed save, that the code on screen scans, and that sorbeckctl writes
// the same file. Runs in a private network namespace (it starts sorbeckctl).
#include <QApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "core/language_table.h"
#include "qr/qr_symbol.h"
#include "qr/ui/qrcode_dlg.h"
#include "platform/fake_prompt.h"

namespace fs = std::filesystem;

namespace {

constexpr char kUid[] = "VSTB-123456-ABCDE";

struct TempDir {
  TempDir() {
    std::string t = (fs::temp_directory_path() / "sorbeck-qrdlg-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::vector<std::string> Names() const {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(path)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  }
  fs::path path;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a tool and returns its standard output, or a null string when it did not end well.
QString Run(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    p.kill();
    p.waitForFinished(1000);
    return QString();
  }
  return QString::fromUtf8(p.readAllStandardOutput());
}

QString Tool(const char* name) {
  const QString path = QStandardPaths::findExecutable(QString::fromLatin1(name));
  if (path.isEmpty()) qWarning("%s is missing; tools/install-deps.sh installs it", name);
  return path;
}

struct Window {
  explicit Window(const std::string& uid) : dlg(texts, prompt) {
    dlg.SetUidText(uid);
    dlg.show();
  }
  LanguageTable texts;
  FakePrompt prompt;
  CQrcodeDlg dlg;
};

}  // namespace

class QrWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void canvasIsTheButtonWithTheSymbolCentred() {
    Window w("7");
    CQrCanvasButton* button = w.dlg.Button();
    QCOMPARE(button->objectName(), QStringLiteral("1500"));
    QVERIFY(w.dlg.windowTitle().isEmpty());
    const qr::CUnityBmp& image = w.dlg.SymbolImage();
    const qr::CUnityBmp& canvas = w.dlg.ButtonCanvas();
    QCOMPARE(image.width, 168);
    QCOMPARE(image.height, 168);
    QCOMPARE(canvas.width, button->width());
    QCOMPARE(canvas.height, button->height());
    QCOMPARE(button->Canvas().size(), button->size());
    const int left = (canvas.width - 168) / 2, top = (canvas.height - 168) / 2;
    QVERIFY(left > 0 && top > 0);
    for (int y = 0; y < canvas.height; ++y)
      for (int x = 0; x < canvas.width; ++x) {
        const bool inside = x >= left && y >= top && x < left + 168 && y < top + 168;
        QCOMPARE(canvas.Pixel(x, y), inside ? image.Pixel(x - left, y - top) : 0xFFFFFFFFu);
      }
  }

  void clickSavesTheSymbolNotTheCanvas() {
    TempDir dir;
    Window w("7");
    const fs::path file = dir.path / "label.bmp";
    w.prompt.QueuePath(file.wstring());
    QTest::mouseClick(w.dlg.Button(), Qt::LeftButton);
    const auto calls = w.prompt.Calls();
    QCOMPARE(calls.size(), std::size_t(1));
    QVERIFY(calls[0].kind == FakePrompt::Kind::SaveFile);
    QVERIFY(calls[0].text == L"BMP(*.bmp)|*.bmp");
    QVERIFY(calls[0].caption == L"BMP");
    QCOMPARE(fs::file_size(file), std::uintmax_t(84726));
    QCOMPARE(dir.Names(), std::vector<std::string>{"label.bmp"});
    // What an image viewer makes of it.
    const QString identify = Tool("identify");
    QVERIFY(!identify.isEmpty());
    const QString seen = Run(identify, {QString::fromStdString(file.string())});
    QVERIFY2(seen.contains(QStringLiteral("BMP")) && seen.contains(QStringLiteral(" 168x168 ")), qPrintable(seen));

    // Saved again over the same name, after the overwrite question the dialog asked.
    w.prompt.QueuePath(file.wstring());
    QTest::keyClick(w.dlg.Button(), Qt::Key_Space);
    QCOMPARE(w.prompt.Calls().size(), std::size_t(2));
    QCOMPARE(dir.Names(), std::vector<std::string>{"label.bmp"});
  }

  void cancelWritesNothing() {
    TempDir dir;
    Window w("7");
    w.prompt.QueuePath(L"");
    QTest::mouseClick(w.dlg.Button(), Qt::LeftButton);
    QCOMPARE(w.prompt.Calls().size(), std::size_t(1));
    QVERIFY(dir.Names().empty());
  }

  void failedSaveSaysWhereAndLeavesNothing() {
    TempDir dir;
    fs::create_directory(dir.path / "folder.bmp");
    Window w(kUid);
    const std::wstring target = (dir.path / "missing" / "a.bmp").wstring();
    w.prompt.QueuePath(target);
    QTest::mouseClick(w.dlg.Button(), Qt::LeftButton);
    // Without a language file the text is empty; the reason still shows.
    QCOMPARE(w.prompt.Calls().size(), std::size_t(2));
    QVERIFY(w.prompt.Calls()[1].kind == FakePrompt::Kind::Warn);
    QVERIFY(w.prompt.Calls()[1].text.find(QString::fromLocal8Bit(std::strerror(ENOENT)).toStdWString()) !=
            std::wstring::npos);
    // A folder at the path stays a folder.
    w.prompt.QueuePath((dir.path / "folder.bmp").wstring());
    QTest::mouseClick(w.dlg.Button(), Qt::LeftButton);
    QCOMPARE(w.prompt.Calls().size(), std::size_t(4));
    QVERIFY(w.prompt.Calls()[3].kind == FakePrompt::Kind::Warn);
    QCOMPARE(dir.Names(), std::vector<std::string>{"folder.bmp"});
    QVERIFY(fs::is_empty(dir.path / "folder.bmp"));
  }

  void failedSaveMessageFromTheLanguageFile() {
    TempDir dir;
    const fs::path old = fs::current_path();
    fs::copy_file(fs::path(SORBECK_SOURCE_DIR) / "lang" / "en.ini", dir.path / "en.ini");
    fs::current_path(dir.path);
    LanguageTable texts;
    texts.Load(L"0409");
    fs::current_path(old);
    FakePrompt prompt;
    CQrcodeDlg dlg(texts, prompt);
    dlg.SetUidText(kUid);
    dlg.show();
    const fs::path target = dir.path / "missing" / "a.bmp";
    prompt.QueuePath(target.wstring());
    QTest::mouseClick(dlg.Button(), Qt::LeftButton);
    QCOMPARE(prompt.Calls().size(), std::size_t(2));
    QCOMPARE(QString::fromStdWString(prompt.Calls()[1].text),
             QStringLiteral("The QR code could not be saved to %1:\n%2")
                 .arg(QString::fromStdString(target.string()), QString::fromLocal8Bit(std::strerror(ENOENT))));
    // A FIFO where the file would go is named as what it is, and left as it is.
    const fs::path fifo = dir.path / "fifo.bmp";
    QCOMPARE(mkfifo(fifo.c_str(), 0600), 0);
    prompt.QueuePath(fifo.wstring());
    QTest::mouseClick(dlg.Button(), Qt::LeftButton);
    QCOMPARE(prompt.Calls().size(), std::size_t(4));
    QCOMPARE(QString::fromStdWString(prompt.Calls()[3].text),
             QStringLiteral("The QR code could not be saved to %1:\nit is not a regular file; a device, a FIFO or a "
                            "folder there is never replaced")
                 .arg(QString::fromStdString(fifo.string())));
    QVERIFY(fs::is_fifo(fifo));
  }

  // A UID longer than its code holds is refused whole, never cut: a cut UID would scan
  // as another. 255 bytes are taken, multi-byte characters counted in bytes.
  void uidTooLongIsRefusedNotCut() {
    LanguageTable texts;
    FakePrompt prompt;
    CQrcodeDlg dlg(texts, prompt);
    QVERIFY(!dlg.SetUidText(std::string(256, 'a')));
    QCOMPARE(dlg.UidText(), std::string());
    dlg.show();
    QVERIFY(!dlg.ButtonCanvas().HasPixels());
    std::string accents;
    for (int i = 0; i < 128; ++i) accents += "\xC3\xA9";  // é, two bytes each: 256
    QVERIFY(!dlg.SetUidText(accents));
    QVERIFY(dlg.SetUidText(accents.substr(0, 254) + "a"));
    QCOMPARE(dlg.UidText().size(), std::size_t(255));
  }

  // The longest UID the window takes: its symbol is larger than the canvas at 8 pixels a
  // module, so the window shows it smaller, whole, and it scans from the screen; the
  // file saved is still the 8-pixel symbol, the same bytes sorbeckctl writes.
  void longUidIsShownWholeAndScans() {
    std::string uid = "QZVN-";
    while (uid.size() < qr::kMaxUidBytes) uid += static_cast<char>('A' + uid.size() % 26);
    Window w(uid);
    const qr::CUnityBmp& image = w.dlg.SymbolImage();
    const qr::CUnityBmp& canvas = w.dlg.ButtonCanvas();
    QVERIFY2(image.width > canvas.width || image.height > canvas.height, "not a symbol larger than the canvas");
    // Every edge of the canvas is white: nothing of the symbol is cut off.
    for (int x = 0; x < canvas.width; ++x)
      QVERIFY(canvas.Pixel(x, 0) == qr::kLight && canvas.Pixel(x, canvas.height - 1) == qr::kLight);
    for (int y = 0; y < canvas.height; ++y)
      QVERIFY(canvas.Pixel(0, y) == qr::kLight && canvas.Pixel(canvas.width - 1, y) == qr::kLight);
    TempDir dir;
    const fs::path shot = dir.path / "window.png";
    QVERIFY(w.dlg.grab().save(QString::fromStdString(shot.string())));
    const QString zbarimg = Tool("zbarimg");
    QVERIFY(!zbarimg.isEmpty());
    QCOMPARE(Run(zbarimg, {"-q", "--raw", QString::fromStdString(shot.string())}).trimmed(),
             QString::fromStdString(uid));

    const fs::path fromWindow = dir.path / "window.bmp";
    w.prompt.QueuePath(fromWindow.wstring());
    QTest::mouseClick(w.dlg.Button(), Qt::LeftButton);
    const fs::path fromCtl = dir.path / "ctl.bmp";
    QVERIFY(!Run(SORBECKCTL, {"qr", QString::fromStdString(uid), "--bmp", QString::fromStdString(fromCtl.string())})
                 .isNull());
    const std::string a = ReadAll(fromWindow);
    QCOMPARE(a.size(), std::size_t(54) + (3 * image.width + 3) / 4 * 4 * image.height);
    QVERIFY(a == ReadAll(fromCtl));
  }

  // The window has no caption on the desktop either: the toolkit puts the program's
  // name in an empty title, so the window's title is a blank. Under X11 only (the test
  // runs once more on a virtual X display); the other platforms keep no title.
  void noCaptionOnTheDesktop() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) QSKIP("needs an X11 display (gui.qr_window_x11)");
    Window w(kUid);
    QVERIFY(QTest::qWaitForWindowExposed(&w.dlg));
    const QString xprop = Tool("xprop");
    QVERIFY(!xprop.isEmpty());
    const QString names = Run(xprop, {"-id", QString::number(w.dlg.winId()), "WM_NAME", "_NET_WM_NAME"});
    QVERIFY2(names.contains(QStringLiteral("_NET_WM_NAME")), qPrintable(names));
    QVERIFY(w.dlg.windowTitle().isEmpty());
    for (const QString& line : names.split('\n', Qt::SkipEmptyParts)) {
      const QString value = line.section('=', 1).trimmed();
      QVERIFY2(value.isEmpty() || value == QStringLiteral("\"\"") || value == QStringLiteral("\" \""),
               qPrintable(line));
    }
  }

  void codeOnScreenScans() {
    Window w(kUid);
    TempDir dir;
    const fs::path shot = dir.path / "window.png";
    QVERIFY(w.dlg.grab().save(QString::fromStdString(shot.string())));
    const QString zbarimg = Tool("zbarimg");
    QVERIFY(!zbarimg.isEmpty());
    const QString decoded = Run(zbarimg, {"-q", "--raw", QString::fromStdString(shot.string())});
    QCOMPARE(decoded.trimmed(), QString::fromLatin1(kUid));
  }

  void sorbeckctlWritesTheSameFile() {
    TempDir dir;
    Window w(kUid);
    const fs::path fromWindow = dir.path / "window.bmp";
    w.prompt.QueuePath(fromWindow.wstring());
    QTest::mouseClick(w.dlg.Button(), Qt::LeftButton);
    const fs::path fromCtl = dir.path / "ctl.bmp";
    const QString out = Run(SORBECKCTL, {"qr", kUid, "--bmp", QString::fromStdString(fromCtl.string())});
    QVERIFY(out.contains(QString::fromLatin1(kUid)));
    const std::string a = ReadAll(fromWindow), b = ReadAll(fromCtl);
    QVERIFY(!a.empty());
    QVERIFY(a == b);
  }
};

QTEST_MAIN(QrWindowTest)
#include "qr_window_test.moc"
