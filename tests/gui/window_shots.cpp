// Not a test: a picture and a description of every window, so that a change of the
// layout code can be compared pixel for pixel with the code before it.
//   sorbeck-window-shots OUTPUT-DIR
// Writes <window>-<texts>.png and .txt for the texts of the templates (tmpl), of
// lang/cn.ini (cn) and of lang/en.ini (en). The description lists every widget of
// the window in focus order with its class, number, geometry and what a look at it
// does not show (focus, default button, alignment, text format). Starts no device
// work and sends nothing; run it inside tools/netns-run all the same.
// Compare two runs picture by picture with `compare -metric AE a.png b.png null:`
// (ImageMagick) and `diff -r`. Nothing paints the preview's picture area (a native
// window of libvlc's), so its pixels are whatever the platform left there and may
// differ from run to run: blank it on both sides before comparing.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextStream>
#include <QThread>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "app/quillon_dlg.h"
#include "core/language_table.h"
#include "fake_device_source.h"
#include "fake_vlc.h"
#include "liveview/ui/camera_preview_dlg.h"
#include "platform/fake_prompt.h"
#include "qr/ui/qrcode_dlg.h"
#include "settings/ui/device_stream_config.h"
#include "settings/ui/picture_osd_cfg_dlg.h"
#include "upgrade/ui/up_load_dialog.h"

namespace {

QString Describe(QWidget* window) {
  QString out;
  QTextStream s(&out);
  s << window->metaObject()->className() << " \"" << window->windowTitle() << "\" " << window->width() << "x"
    << window->height() << " min " << window->minimumWidth() << "x" << window->minimumHeight() << " max "
    << window->maximumWidth() << "x" << window->maximumHeight() << " font " << window->font().pointSize() << " flags 0x"
    << Qt::hex << int(window->windowFlags()) << Qt::dec << " name \"" << window->objectName() << "\"\n";
  // Focus order first, then whatever is not in it.
  QList<QWidget*> order;
  for (QWidget* w = window->nextInFocusChain(); w && w != window; w = w->nextInFocusChain())
    if (w->parentWidget() == window) order << w;
  for (QWidget* w : window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    if (!order.contains(w)) order << w;
  for (QWidget* w : order) {
    const QRect g = w->geometry();
    s << w->metaObject()->className() << " " << w->objectName() << " " << g.x() << "," << g.y() << " " << g.width()
      << "x" << g.height() << (w->isVisible() ? "" : " hidden") << (w->isEnabled() ? "" : " disabled") << " focus "
      << int(w->focusPolicy());
    if (auto* b = qobject_cast<QPushButton*>(w))
      s << " autoDefault " << b->autoDefault() << " default " << b->isDefault();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) s << " text \"" << b->text() << "\"";
    if (auto* l = qobject_cast<QLabel*>(w))
      s << " align 0x" << Qt::hex << int(l->alignment()) << Qt::dec << " format " << int(l->textFormat()) << " text \""
        << l->text() << "\"";
    if (auto* g2 = qobject_cast<QGroupBox*>(w)) s << " title \"" << g2->title() << "\" sheet " << g2->styleSheet();
    if (auto* c = qobject_cast<QComboBox*>(w)) s << " items " << c->count() << " at " << c->currentIndex();
    if (auto* e = qobject_cast<QLineEdit*>(w)) s << " text \"" << e->text() << "\"";
    s << "\n";
  }
  return out;
}

void Save(QWidget* window, const QString& dir, const QString& name) {
  window->show();
  // Long enough for the device list's paced repaint.
  for (int i = 0; i < 15; ++i) {
    QApplication::processEvents();
    QThread::msleep(20);
  }
  const QString base = dir + "/" + name;
  if (!window->grab().save(base + ".png")) std::fprintf(stderr, "cannot write %s.png\n", qPrintable(base));
  QFile f(base + ".txt");
  if (f.open(QIODevice::WriteOnly)) f.write(Describe(window).toUtf8());
  window->hide();
}

// The shipped language file `file` alone in a scratch directory, loaded from there;
// the table reads the file at every look-up, so the directory stays until `dirs` goes.
LanguageTable Texts(const char* file, const char* id, std::vector<std::filesystem::path>& dirs) {
  LanguageTable texts;
  if (!file) return texts;
  namespace fs = std::filesystem;
  std::string t = (fs::temp_directory_path() / "sorbeck-shots-XXXXXX").string();
  const fs::path dir = mkdtemp(t.data());
  fs::copy_file(fs::path(SORBECK_SOURCE_DIR) / "lang" / file, dir / file);
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  texts.Load(QString::fromLatin1(id).toStdWString(), {});
  fs::current_path(old);
  dirs.push_back(dir);
  return texts;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: sorbeck-window-shots OUTPUT-DIR\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);
  std::vector<std::filesystem::path> dirs;
  FakeVlc vlc;
  CCameraPreviewDlg::SetVlcForTests(&vlc);
  struct Language {
    const char* tag;
    const char* file;
    const char* id;
  };
  for (const Language& l :
       {Language{"tmpl", nullptr, ""}, Language{"cn", "cn.ini", "0804"}, Language{"en", "en.ini", "0409"}}) {
    const LanguageTable texts = Texts(l.file, l.id, dirs);
    const QString tag = QString::fromLatin1(l.tag);
    FakePrompt prompt;
    {
      auto* source = new FakeDeviceSource;
      CQuillonDlg main(texts, prompt, std::unique_ptr<DeviceSource>(source));
      source->Put("02:5b:20:00:09:10", Row(17, L"10.77.1.1", nullptr, L"QZVN-123456-ABCDE"));
      source->Put("02:5b:20:00:09:11", Row(17, L"10.77.1.2", L"p2p", L"QZVN-123456-ABCDF"));
      main.HandleDeviceUpdate(DeviceUpdate::Added, "02:5b:20:00:09:10");
      main.HandleDeviceUpdate(DeviceUpdate::Added, "02:5b:20:00:09:11");
      Save(&main, out, "main-" + tag);
      const DialogBaseUnits u = main.BaseUnits();
      main.resize(main.width() + DlgToPixelsX(100, u), main.height() + DlgToPixelsY(40, u));
      Save(&main, out, "main-grown-" + tag);
      main.resize(main.width() - DlgToPixelsX(160, u), main.height() - DlgToPixelsY(70, u));
      Save(&main, out, "main-shrunk-" + tag);
      CUpLoadDialog& upgrade = main.UpgradeDialog();
      Save(&upgrade, out, "upgrade-" + tag);
      upgrade.resize(upgrade.width() + 80, upgrade.height() + 40);
      Save(&upgrade, out, "upgrade-grown-" + tag);
      main.done(0);
    }
    {
      CDeviceStreamConfig encoding(texts, 4);
      Save(&encoding, out, "encoding-" + tag);
      qobject_cast<QComboBox*>(encoding.Control(1052))->setCurrentIndex(0);  // VBR: quality instead of bitrate
      Save(&encoding, out, "encoding-vbr-" + tag);
    }
    {
      CPictureOSDCfgDLg osd(texts);
      Save(&osd, out, "osd-" + tag);
      for (int id : {1080, 1081, 1082, 1083, 1084, 1085, 1200})
        if (auto* list = qobject_cast<QComboBox*>(osd.Control(id))) list->setCurrentIndex(0);
      Save(&osd, out, "osd-custom-" + tag);
    }
    {
      CCameraPreviewDlg preview(texts, vlc);
      Save(&preview, out, "preview-" + tag);
    }
    {
      CQrcodeDlg qr(texts, prompt);
      qr.SetUidText("QZVN-123456-ABCDE");
      Save(&qr, out, "qr-" + tag);
    }
  }
  CCameraPreviewDlg::SetVlcForTests(nullptr);
  for (const std::filesystem::path& d : dirs) std::filesystem::remove_all(d);
  return 0;
}
