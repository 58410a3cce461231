// The encoding and OSD dialogs opened from the main window's buttons, against the
// simulated fleet of tools/netns-run. What each device got is read from the
// simulator's record files; expected documents are written out by hand.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QStyleOptionButton>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QElapsedTimer>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <map>

#include "app/main_window_template.h"
#include "app/quillon_dlg.h"
#include "fake_device_source.h"
#include "lang_dir.h"
#include "platform/fake_prompt.h"
#include "settings/ui/device_stream_config.h"
#include "settings/ui/edit_refusal.h"
#include "settings/ui/picture_osd_cfg_dlg.h"
#include "sim_control.h"
#include "sim_records.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFleet = 10;
// Device numbers count from 0 and addresses from 1, so DeviceIp(6) is 10.77.1.7. The same number
// passed to records_->Since() gives that device's records.
QString DeviceIp(int i) { return QStringLiteral("10.77.1.%1").arg(i + 1); }

// The main window over rows that name devices of the fleet.
struct Window {
  // The dialog owns the source through the unique_ptr; the raw pointer is kept only to change rows
  // later. Members are initialised in the order they are declared, so texts, prompt and source
  // must stay above dlg, which is built from them and destroyed before them.
  explicit Window(const LanguageTable& t)
      : texts(t), source(new FakeDeviceSource), dlg(texts, prompt, std::unique_ptr<DeviceSource>(source)) {}
  LanguageTable texts;
  FakePrompt prompt;
  FakeDeviceSource* source;
  CQuillonDlg dlg;
  // One key per row in the order of adding. Keys stay here after a removal, so an index keeps
  // naming the same device even when its row in the list has moved.
  std::vector<std::string> keys;

  // The key's last part is 10 plus the number of keys so far: the first row ends in 10, the second
  // in 11. The list never shrinks, so no key comes twice. The row goes into the source before the
  // window is told of it.
  void AddRow(int device, const std::wstring& channels = L"1") {
    const std::string key = "02:5b:20:00:0b:" + std::to_string(10 + keys.size());
    DeviceRowTexts row = Row(17, DeviceIp(device).toStdWString(), nullptr);
    row.channelCount = channels;
    source->Put(key, row);
    QCOMPARE(dlg.HandleDeviceUpdate(DeviceUpdate::Added, key), 0);
    keys.push_back(key);
  }
  // `row` counts in the order of adding, not in the list as it stands now: after RemoveRow(0),
  // RemoveRow(1) takes away the device that has become the first row.
  void RemoveRow(int row) {
    source->Erase(keys[row]);
    QCOMPARE(dlg.HandleDeviceUpdate(DeviceUpdate::Removed, keys[row]), 0);
  }
  // Ticks the given rows and leaves the others as they are; it never unticks one.
  void Select(std::initializer_list<int> rows) {
    for (int r : rows) dlg.DeviceList().SetRowSelected(r, true);
  }
  // NoUpdate moves the current index without touching the selection, so a test can set the focused
  // row and the ticked rows independently.
  void Focus(int row) {
    auto& list = dlg.DeviceList();
    list.selectionModel()->setCurrentIndex(list.model()->index(row, 0), QItemSelectionModel::NoUpdate);
  }
  // Clicks the main window's button; `act` runs on the dialog it opens, which must
  // end it. A dialog that `act` left open is cancelled, so the test cannot hang.
  template <typename Dlg>
  bool Open(int button, const std::function<void(Dlg&)>& act) {
    // True only when a modal dialog of type Dlg appeared and the window's worker then finished in
    // time. If another kind or none appears, `act` is not run and the result is false.
    bool opened = false;
    QTimer timer;  // stopped with this call, so it never fires into a later test
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      auto* d = qobject_cast<Dlg*>(QApplication::activeModalWidget());
      if (!d) return;
      opened = true;
      act(*d);
      // A failed QVERIFY in `act` returns from `act` alone, perhaps before it has ended the
      // dialog; this still closes it.
      if (d->isVisible()) d->reject();
    });
    // The timer is armed before the click because the click returns only when the modal dialog has
    // ended. The zero timeout fires inside the dialog's own event loop.
    timer.start(0);
    QTest::mouseClick(dlg.Control(button), Qt::LeftButton);
    // The settings go out on the window's worker: wait until they have.
    QElapsedTimer sent;
    sent.start();
    while (dlg.DeviceWorkPending() && sent.elapsed() < 30000) QTest::qWait(5);
    // The wait gives up after 30 seconds; work still pending then counts as failure, because
    // records read too early would be incomplete.
    return opened && !dlg.DeviceWorkPending();
  }
};

template <typename T>
T* Get(const CTemplateDialog& d, int id) {
  // qobject_cast gives null both for a missing control and for one of another class. qFatal ends
  // the whole run, since callers use the pointer at once.
  T* w = qobject_cast<T*>(d.Control(id));
  if (!w) qFatal("control %d is missing or of another kind", id);
  return w;
}
void Click(const CTemplateDialog& d, int id) { QTest::mouseClick(d.Control(id), Qt::LeftButton); }
// A check box without text takes clicks on its indicator only.
void Tick(const CTemplateDialog& d, int id) {
  auto* box = Get<QCheckBox>(d, id);
  QStyleOptionButton opt;
  opt.initFrom(box);
  // The style is asked where it draws the indicator, so the click lands on it whatever the
  // platform's look. A click toggles: on 1202, whose time overlay is shown by default, it hides
  // the overlay.
  const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, box);
  QTest::mouseClick(box, Qt::LeftButton, {}, indicator.center());
}
// Replaces the text key by key, so length limits and edit signals work as they do for a user;
// setText would go past a validator. With an empty string the edit is just cleared.
void Type(const CTemplateDialog& d, int id, const QString& text) {
  auto* edit = Get<QLineEdit>(d, id);
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Delete);
  for (const QChar c : text) {
    // keyClick can map only ASCII characters to keys. Others, such as Chinese names, go in as an
    // unknown key that carries the character as its text.
    if (c.unicode() < 0x80) QTest::keyClick(edit, c.toLatin1());
    else QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c), Qt::NoModifier);
  }
}
// Setting the index in code emits currentIndexChanged, and only if the position differs from the
// current one. It does not emit activated, so a handler tied to that signal would not run here.
void Choose(const CTemplateDialog& d, int id, int position) { Get<QComboBox>(d, id)->setCurrentIndex(position); }

// Results are compared byte for byte, so tabs, line breaks, member order and the quotes around
// numbers are part of the expectation. Arguments are inserted as they are, without JSON escaping.
QByteArray VideoDoc(const char* channel, const char* type, const char* codec, const char* w, const char* h,
                    const char* rate, const char* bitrateType, const char* bitrate, const char* quality) {
  return QByteArray("{\n\t\"channel\":\t\"") + channel + "\",\n\t\"type\":\t\"" + type +
         "\",\n\t\"video\":\t{\n\t\t\"codec\":\t\"" + codec + "\",\n\t\t\"ResolutionWidth\":\t\"" + w +
         "\",\n\t\t\"ResolutionHeight\":\t\"" + h + "\",\n\t\t\"FrameRate\":\t\"" + rate +
         "\",\n\t\t\"BitrateType\":\t\"" + bitrateType + "\",\n\t\t\"Bitrate\":\t\"" + bitrate +
         "\",\n\t\t\"quality\":\t\"" + quality + "\"\n\t}\n}";
}

// Items follow each other on one line after a comma and a space, so the text starts at the brace
// without indentation, while its members are indented for their depth in the whole document.
QByteArray OsdItem(const char* x, const char* y, const QByteArray& content, const char* token) {
  return QByteArray("{\n\t\t\t\"x\":\t\"") + x + "\",\n\t\t\t\"y\":\t\"" + y + "\",\n\t\t\t\"content\":\t\"" + content +
         "\",\n\t\t\t\"token\":\t\"" + token + "\"\n\t\t}";
}

// The OSD dialog's defaults as the devices must receive them.
const QByteArray kOsdDefaults =
    "{\n\t\"osdCount\":\t\"7\",\n\t\"osds\":\t[" + OsdItem("0.000000", "0.000000", "CH01", "TextOSD") + ", " +
    OsdItem("0.000000", "0.000000", "", "TextOSD2") + ", " + OsdItem("0.000000", "0.000000", "", "TextOSD3") + ", " +
    OsdItem("0.000000", "0.000000", "", "TextOSD4") + ", " + OsdItem("0.000000", "0.000000", "", "TextOSD5") + ", " +
    OsdItem("0.000000", "0.000000", "", "TextOSD6") + ", " + OsdItem("0.998580", "0.000000", "20180329", "TimeOSD") +
    "]\n}";

// Content that is not JSON gives an empty object, so later lookups yield empty strings and the
// comparison fails instead of crashing.
QJsonObject Video(const Cmd& c) { return QJsonDocument::fromJson(c.content).object(); }
QJsonArray Osds(const Cmd& c) { return QJsonDocument::fromJson(c.content).object().value("osds").toArray(); }

}  // namespace

using EncodingAct = std::function<void(CDeviceStreamConfig&)>;
using OsdAct = std::function<void(CPictureOSDCfgDLg&)>;
// Registering the function types lets a data table hold them in a column, so each row carries its
// own steps on the dialog.
Q_DECLARE_METATYPE(EncodingAct)
Q_DECLARE_METATYPE(OsdAct)

class SettingsSimTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs once before the tests; if a check here fails, Qt Test runs none of them.
  void initTestCase() {
    QVERIFY2(InPrivateNetworkNamespace(), "run this only through tools/netns-run");
    const char* dir = std::getenv("SORBECK_SIM_RECORDS");
    QVERIFY2(dir && *dir, "SORBECK_SIM_RECORDS names the simulator's --record-dir");
    // Records of an earlier run are deleted before Records is set up on the directory, so they
    // cannot be counted as this run's.
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".jsonl") fs::remove(e.path());
    records_ = std::make_unique<Records>(QString::fromUtf8(dir));
    LoadShippedChinese(langDir_, texts_);
  }

  // Qt Test calls this before each test function and each data row, so Since() counts only what
  // that case caused.
  void init() { records_->Mark(); }

  // Confirming the defaults: the focused row's device alone gets the sub stream, then
  // the main stream, exactly so.
  void encodingDefaultsReachTheFocusedRowOnly() {
    Window w(texts_);
    // Rows 0, 1 and 2 become devices 1, 2 and 3, so focusing row 1 means device 2. All rows are
    // ticked, to show that ticks do not widen the target.
    for (int d : {1, 2, 3}) w.AddRow(d);
    w.Select({0, 1, 2});
    w.Focus(1);
    QVERIFY(w.Open<CDeviceStreamConfig>(main_window::kEncoding, [](CDeviceStreamConfig& d) { Click(d, 1057); }));
    QCOMPARE(records_->Since(1).size(), std::size_t(0));
    QCOMPARE(records_->Since(3).size(), std::size_t(0));
    const std::vector<Cmd> got = records_->Since(2);
    QCOMPARE(got.size(), std::size_t(2));
    QCOMPARE(got[0].code, 205);
    QCOMPARE(got[1].code, 205);
    QVERIFY(got[0].seq < got[1].seq);
    QCOMPARE(got[0].content, VideoDoc("0", "sub", "H.264", "352", "288", "2500.000000", "CBR", "256", "0"));
    QCOMPARE(got[1].content, VideoDoc("0", "main", "H.264", "1280", "720", "2500.000000", "CBR", "2048", "0"));
    // The length sent with the command must be the byte count of the document.
    QCOMPARE(got[1].length, qint64(got[1].content.size()));
    QVERIFY(w.prompt.Calls().empty());
  }

  // The focused row is the one configured, ticked or not, and the dialog says which
  // device that is before anything is sent; a bitrate sorbeckctl refuses is refused
  // here too, and nothing goes out.
  void encodingShowsTheFocusedDeviceAndRefusesANegativeBitrate() {
    Window w(texts_);
    for (int d : {5, 6, 7}) w.AddRow(d);
    w.Select({0, 2});
    w.Focus(1);
    QVERIFY(!w.dlg.DeviceList().IsRowChecked(1));
    QString target;
    QVERIFY(w.Open<CDeviceStreamConfig>(main_window::kEncoding, [&](CDeviceStreamConfig& d) {
      // The text is copied out because the dialog may no longer exist when Open returns.
      target = Get<QLabel>(d, 1119)->text();
      // The edit accepts the minus sign; the refusal comes only on confirming. The dialog then
      // stays open with the focus on the faulty edit, and 1056 cancels it.
      Type(d, 1060, "-5");
      Click(d, 1057);
      QVERIFY(d.isVisible());
      QVERIFY(RefusalShown(Get<QLineEdit>(d, 1060)));
      QCOMPARE(Get<QLineEdit>(d, 1060)->toolTip(), QString::fromStdWString(texts_.String(5802)));
      QCOMPARE(d.focusWidget(), d.Control(1060));
      Click(d, 1056);
    }));
    // Row 1 has the key ending in 11 and is device 6, so the label must show that key and
    // 10.77.1.7.
    QCOMPARE(target, QStringLiteral("配置设备 %1，地址 %2").arg(QString::fromStdString(w.keys[1]), DeviceIp(6)));
    for (int d : {5, 6, 7}) QCOMPARE(records_->Since(d).size(), std::size_t(0));

    QVERIFY(w.Open<CDeviceStreamConfig>(main_window::kEncoding, [](CDeviceStreamConfig& d) {
      Type(d, 1060, "4096");
      Click(d, 1057);
    }));
    QCOMPARE(records_->Since(5).size(), std::size_t(0));
    QCOMPARE(records_->Since(7).size(), std::size_t(0));
    // No new mark was set, so these two commands also prove that the refused attempt sent nothing.
    const std::vector<Cmd> got = records_->Since(6);
    QCOMPARE(got.size(), std::size_t(2));
    QCOMPARE(got[1].content, VideoDoc("0", "main", "H.264", "1280", "720", "2500.000000", "CBR", "4096", "0"));
  }

  void encodingChoices_data() {
    QTest::addColumn<QString>("channels");
    QTest::addColumn<EncodingAct>("act");
    QTest::addColumn<QByteArray>("sub");
    QTest::addColumn<QByteArray>("main");
    // clang-format off
    QTest::newRow("VBR, CBR, VBR resets quality and bitrate")
        << "1" << EncodingAct([](CDeviceStreamConfig& d) {
             // In 1052, position 0 is VBR and 1 is CBR. Quality 4 and bitrate 4096 are both set on
             // the way, yet the last change back to VBR must send quality 0 and bitrate 2048.
             Choose(d, 1052, 0);
             Choose(d, 1055, 4);
             Choose(d, 1052, 1);
             Type(d, 1060, "4096");
             Choose(d, 1052, 0);
             Click(d, 1057);
           })
        << VideoDoc("0", "sub", "H.264", "352", "288", "2500.000000", "CBR", "256", "0")
        << VideoDoc("0", "main", "H.264", "1280", "720", "2500.000000", "VBR", "2048", "0");
    QTest::newRow("VBR with a quality")
        << "1" << EncodingAct([](CDeviceStreamConfig& d) {
             Choose(d, 1052, 0);
             Choose(d, 1055, 5);
             Click(d, 1057);
           })
        << VideoDoc("0", "sub", "H.264", "352", "288", "2500.000000", "CBR", "256", "0")
        << VideoDoc("0", "main", "H.264", "1280", "720", "2500.000000", "VBR", "2048", "5");
    QTest::newRow("frame rate 1 and full, resolutions, bitrates")
        << "4" << EncodingAct([](CDeviceStreamConfig& d) {
             // The channel is the list position, here 2. The frame rate sent is (position + 1) ×
             // 100: position 0 gives 100 and position 24 gives 2500.
             Choose(d, 1113, 2);
             Choose(d, 1053, 2);
             Choose(d, 1054, 0);
             Choose(d, 1069, 4);
             Choose(d, 1071, 24);
             // Spaces around the number are dropped, so 3072 is sent. The other edit's x512 is
             // refused because it does not start with a number.
             Type(d, 1060, " 3072 ");
             Type(d, 1065, "x512");
             Click(d, 1057);  // no bitrate: the dialog stays and says so
             QVERIFY(d.isVisible());
             QVERIFY(RefusalShown(Get<QLineEdit>(d, 1065)));
             // Zero is a valid bitrate, unlike a negative one. Typing it also takes the refusal
             // mark away before the next confirm.
             Type(d, 1065, "0");
             QVERIFY(!RefusalShown(Get<QLineEdit>(d, 1065)));
             Click(d, 1057);
           })
        << VideoDoc("2", "sub", "H.264", "640", "480", "2500.000000", "CBR", "0", "0")
        << VideoDoc("2", "main", "H.264", "1920", "1080", "100.000000", "CBR", "3072", "0");
    // With no channel to choose the document still goes out, with channel -1. An empty column is
    // treated the same way in the next row.
    QTest::newRow("no channels") << "0" << EncodingAct([](CDeviceStreamConfig& d) { Click(d, 1057); })
                                 << VideoDoc("-1", "sub", "H.264", "352", "288", "2500.000000", "CBR", "256", "0")
                                 << VideoDoc("-1", "main", "H.264", "1280", "720", "2500.000000", "CBR", "2048", "0");
    QTest::newRow("empty channel column")
        << "" << EncodingAct([](CDeviceStreamConfig& d) { Click(d, 1057); })
        << VideoDoc("-1", "sub", "H.264", "352", "288", "2500.000000", "CBR", "256", "0")
        << VideoDoc("-1", "main", "H.264", "1280", "720", "2500.000000", "CBR", "2048", "0");
    QTest::newRow("H265 for the main stream")
        << "1" << EncodingAct([](CDeviceStreamConfig& d) {
             // 1109 is the main stream's codec and 1110 the sub stream's. Changing one must leave
             // the other at H.264.
             Choose(d, 1109, 1);
             Choose(d, 1053, 4);
             Choose(d, 1069, 1);
             Click(d, 1057);
           })
        << VideoDoc("0", "sub", "H.264", "704", "576", "2500.000000", "CBR", "256", "0")
        << VideoDoc("0", "main", "H.265", "2592", "1520", "2500.000000", "CBR", "2048", "0");
    QTest::newRow("Enter in an edit confirms what it shows")
        << "1" << EncodingAct([](CDeviceStreamConfig& d) {
             Choose(d, 1110, 1);
             Type(d, 1065, "300");
             // Return must take the text just typed, without the edit losing focus first.
             QTest::keyClick(d.Control(1065), Qt::Key_Return);
           })
        << VideoDoc("0", "sub", "H.265", "352", "288", "2500.000000", "CBR", "300", "0")
        << VideoDoc("0", "main", "H.264", "1280", "720", "2500.000000", "CBR", "2048", "0");
    // clang-format on
  }
  // Runs once per data row, each with a fresh window. Here `act` has to confirm the dialog itself,
  // as some rows confirm twice or by key.
  void encodingChoices() {
    QFETCH(QString, channels);
    QFETCH(EncodingAct, act);
    QFETCH(QByteArray, sub);
    QFETCH(QByteArray, main);
    Window w(texts_);
    w.AddRow(4, channels.toStdWString());
    w.Select({0});
    w.Focus(0);
    QVERIFY(w.Open<CDeviceStreamConfig>(main_window::kEncoding, act));
    const std::vector<Cmd> got = records_->Since(4);
    QCOMPARE(got.size(), std::size_t(2));
    QCOMPARE(got[0].content, sub);
    QCOMPARE(got[1].content, main);
  }

  void osdDefaultsReachEverySelectedRowInOrder() {
    Window w(texts_);
    const int devices[] = {6, 2, 8, 3};
    for (int d : devices) w.AddRow(d);
    // The rows are ticked out of order and none is focused by the test. Devices 6, 2 and 8 must be
    // served in that list order; device 3 in row 3 is unticked and gets nothing.
    w.Select({2, 0, 1});
    QVERIFY(w.Open<CPictureOSDCfgDLg>(main_window::kOsd, [](CPictureOSDCfgDLg& d) { Click(d, 1057); }));
    QCOMPARE(records_->Since(3).size(), std::size_t(0));
    // seq is compared across devices here, so it has to rise over the whole fleet and not just
    // within one record file.
    qint64 last = 0;
    for (int row = 0; row < 3; ++row) {
      const std::vector<Cmd> got = records_->Since(devices[row]);
      QCOMPARE(got.size(), std::size_t(1));
      QCOMPARE(got[0].code, 221);
      QCOMPARE(got[0].content, kOsdDefaults);
      QCOMPARE(got[0].length, qint64(got[0].content.size()));
      QVERIFY2(got[0].seq > last, "rows are served in list order");
      last = got[0].seq;
    }
    QVERIFY(w.prompt.Calls().empty());
  }

  // For text overlay i, the controls are 1070 + i for the name, 1080 + i for the position, 1090 +
  // i for the tick, and 1100 + i and 1110 + i for custom x and y. The time overlay uses 1200 to
  // 1204.
  void osdChoices_data() {
    QTest::addColumn<OsdAct>("act");
    QTest::addColumn<int>("item");  // 0 to 5 text overlays, 6 the time
    QTest::addColumn<QString>("x");
    QTest::addColumn<QString>("y");
    QTest::addColumn<QString>("content");
    // clang-format off
    QTest::newRow("centre") << OsdAct([](CPictureOSDCfgDLg& d) {
      // Places are fractions of a 704 by 576 picture. The centre is 352/704 = 0.500000 and 287/576
      // = 0.498264; the right and bottom edges are 703/704 = 0.998580 and 575/576 = 0.998264.
      Tick(d, 1091);
      Type(d, 1071, "gate");
      Choose(d, 1081, 5);
    }) << 1 << "0.500000" << "0.498264" << "gate";
    QTest::newRow("custom beyond the picture") << OsdAct([](CPictureOSDCfgDLg& d) {
      // Position 0 is the custom one. 1408/704 gives 2.000000, so values beyond the picture are
      // not cut back, and "12.5 px" is read as 12.5, giving 12.5/576 = 0.021701.
      Choose(d, 1082, 0);
      Type(d, 1102, "1408");
      Type(d, 1112, "12.5 px");
    }) << 2 << "2.000000" << "0.021701" << "";
    QTest::newRow("custom with no number") << OsdAct([](CPictureOSDCfgDLg& d) {
      // Text without a leading number and an empty edit both count as 0; neither is refused.
      Choose(d, 1080, 0);
      Type(d, 1100, "left");
      Type(d, 1110, "");
    }) << 0 << "0.000000" << "0.000000" << "CH01";
    QTest::newRow("ticked with an empty name") << OsdAct([](CPictureOSDCfgDLg& d) {
      Type(d, 1070, "");
    }) << 0 << "0.000000" << "0.000000" << "";
    QTest::newRow("named but not ticked") << OsdAct([](CPictureOSDCfgDLg& d) {
      // The name of an unticked overlay is sent as empty, but its chosen position still goes out.
      Type(d, 1073, "door");
      Choose(d, 1083, 3);
    }) << 3 << "0.998580" << "0.998264" << "";
    QTest::newRow("Chinese name, bottom left") << OsdAct([](CPictureOSDCfgDLg& d) {
      Tick(d, 1095);
      Type(d, 1075, QStringLiteral("大门一号"));
      Choose(d, 1085, 4);
    }) << 5 << "0.000000" << "0.998264" << QStringLiteral("大门一号");
    QTest::newRow("name typed past 21") << OsdAct([](CPictureOSDCfgDLg& d) {
      // The edit stops taking keys after 21 characters, so the 26 letters end at U.
      Type(d, 1070, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    }) << 0 << "0.000000" << "0.000000" << "ABCDEFGHIJKLMNOPQRSTU";
    QTest::newRow("time hidden, custom") << OsdAct([](CPictureOSDCfgDLg& d) {
      // This click unticks the box. The time's content becomes empty, while the custom place still
      // goes out: 352/704 and 288/576 are both 0.500000.
      Tick(d, 1202);
      Choose(d, 1200, 0);
      Type(d, 1203, "352");
      Type(d, 1204, "288");
    }) << 6 << "0.500000" << "0.500000" << "";
    // clang-format on
  }
  void osdChoices() {
    QFETCH(OsdAct, act);
    QFETCH(int, item);
    QFETCH(QString, x);
    QFETCH(QString, y);
    QFETCH(QString, content);
    Window w(texts_);
    w.AddRow(5);
    w.Select({0});
    QVERIFY(w.Open<CPictureOSDCfgDLg>(main_window::kOsd, [&](CPictureOSDCfgDLg& d) {
      // `act` only makes the choices; confirming is done here for every row.
      act(d);
      Click(d, 1057);
    }));
    const std::vector<Cmd> got = records_->Since(5);
    QCOMPARE(got.size(), std::size_t(1));
    const QJsonArray osds = Osds(got[0]);
    // The count is checked first, because the lookups below index the array directly.
    QCOMPARE(osds.size(), 7);
    const QJsonObject o = osds[item].toObject();
    QCOMPARE(o.value("x").toString(), x);
    QCOMPARE(o.value("y").toString(), y);
    QCOMPARE(o.value("content").toString(), content);
    // The other overlays keep their defaults.
    const QJsonArray defaults = QJsonDocument::fromJson(kOsdDefaults).object().value("osds").toArray();
    for (int i = 0; i < 7; ++i)
      if (i != item) QCOMPARE(osds[i], defaults[i]);
  }

  // The format list changes nothing the devices get.
  void osdTimeFormatSendsTheSameDocument() {
    Window w(texts_);
    w.AddRow(5);
    w.Select({0});
    QVERIFY(w.Open<CPictureOSDCfgDLg>(main_window::kOsd, [](CPictureOSDCfgDLg& d) {
      // The whole document is compared with the defaults, so a trace of the format anywhere in it
      // would fail the test.
      Choose(d, 1201, 3);
      Click(d, 1057);
    }));
    const std::vector<Cmd> got = records_->Since(5);
    QCOMPARE(got.size(), std::size_t(1));
    QCOMPARE(got[0].content, kOsdDefaults);
  }

  void cancelAndCloseSendNothing_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("closeBox");
    // clang-format off
    QTest::newRow("encoding, cancel") << main_window::kEncoding << false;
    QTest::newRow("encoding, close box") << main_window::kEncoding << true;
    QTest::newRow("OSD, cancel") << main_window::kOsd << false;
    QTest::newRow("OSD, close box") << main_window::kOsd << true;
    // clang-format on
  }
  void cancelAndCloseSendNothing() {
    QFETCH(int, button);
    QFETCH(bool, closeBox);
    Window w(texts_);
    w.AddRow(7);
    w.Select({0});
    w.Focus(0);
    const auto end = [closeBox](CTemplateDialog& d) {
      // An edit is changed first, so that there is something to discard and the test does not
      // merely cancel an untouched dialog.
      Type(d, button_for_edit(d), "1");
      if (closeBox) d.close();
      else Click(d, 1056);
      QVERIFY(!d.isVisible());
    };
    const bool opened = button == main_window::kEncoding
                            ? w.Open<CDeviceStreamConfig>(button, [&](CDeviceStreamConfig& d) { end(d); })
                            : w.Open<CPictureOSDCfgDLg>(button, [&](CPictureOSDCfgDLg& d) { end(d); });
    QVERIFY(opened);
    QCOMPARE(records_->TotalSince(), std::size_t(0));
  }

  void nothingSelectedOpensNoDialog() {
    Window w(texts_);
    w.AddRow(7);
    // A focused row does not stand in for a ticked one: both buttons prompt instead of opening a
    // dialog, hence two calls.
    w.Focus(0);
    QVERIFY(!w.Open<CDeviceStreamConfig>(main_window::kEncoding, [](CDeviceStreamConfig& d) { Click(d, 1057); }));
    QVERIFY(!w.Open<CPictureOSDCfgDLg>(main_window::kOsd, [](CPictureOSDCfgDLg& d) { Click(d, 1057); }));
    QCOMPARE(w.prompt.Calls().size(), std::size_t(2));
    for (const auto& c : w.prompt.Calls()) QCOMPARE(c.text, std::wstring(L"请选择设备"));
    QCOMPARE(records_->TotalSince(), std::size_t(0));
  }

  // Encoding is for one device: without a focused row there is none to set up.
  void encodingWithoutAFocusedRowOpensNoDialog() {
    Window w(texts_);
    w.AddRow(7);
    w.Select({0});
    // An invalid index clears the focus and NoUpdate keeps the tick, so only the missing focus can
    // stop the dialog. Unlike the case with nothing ticked, this one shows no prompt.
    w.dlg.DeviceList().selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    QCOMPARE(w.dlg.FocusedRow(), -1);
    QVERIFY(!w.Open<CDeviceStreamConfig>(main_window::kEncoding, [](CDeviceStreamConfig& d) { Click(d, 1057); }));
    QVERIFY(w.prompt.Calls().empty());
    QCOMPARE(records_->TotalSince(), std::size_t(0));
  }

  // Discovery may drop a row while a dialog is open; the settings still reach the
  // devices they were made for, and no other.
  void rowsRemovedWhileOpen() {
    Window w(texts_);
    for (int d : {1, 2, 3}) w.AddRow(d);
    w.Select({1, 2});
    w.Focus(1);
    QVERIFY(w.Open<CDeviceStreamConfig>(main_window::kEncoding, [&](CDeviceStreamConfig& d) {
      // Removing device 1 moves device 2 to row 0 and device 3 to row 1. Settings sent by the old
      // row number would reach device 3, which the checks below rule out.
      w.RemoveRow(0);
      Click(d, 1057);
    }));
    QCOMPARE(records_->Since(2).size(), std::size_t(2));
    QCOMPARE(records_->Since(3).size(), std::size_t(0));

    // Without a new mark the two encoding commands to device 2 would be counted with the OSD
    // command.
    records_->Mark();
    QVERIFY(w.Open<CPictureOSDCfgDLg>(main_window::kOsd, [&](CPictureOSDCfgDLg& d) {
      // Device 2 is no longer listed when the dialog is confirmed, but it was selected when the
      // dialog opened and must still get its command.
      w.RemoveRow(1);  // device 2, the first row now
      Click(d, 1057);
    }));
    QCOMPARE(records_->Since(2).size(), std::size_t(1));
    QCOMPARE(records_->Since(3).size(), std::size_t(1));
    QCOMPARE(records_->Since(1).size(), std::size_t(0));
  }

  // sorbeckctl and the dialogs send the same bytes for the same choices.
  void sameDocumentsAsSorbeckctl() {
    Window w(texts_);
    w.AddRow(8, L"4");
    w.Select({0});
    w.Focus(0);
    QVERIFY(w.Open<CDeviceStreamConfig>(main_window::kEncoding, [](CDeviceStreamConfig& d) {
      // Position 1 is channel 1 in the document, which matches --channel 2 below, as the tool
      // counts channels from 1. Likewise position 14 in 1054 matches 15 frames and position 9 in
      // 1071 matches 10.
      Choose(d, 1113, 1);
      Choose(d, 1053, 1);
      Choose(d, 1054, 14);
      Choose(d, 1109, 1);
      Choose(d, 1052, 0);
      Choose(d, 1055, 2);
      Choose(d, 1069, 2);
      Choose(d, 1071, 9);
      Type(d, 1065, "384");
      Choose(d, 1110, 1);
      Click(d, 1057);
    }));
    QVERIFY(w.Open<CPictureOSDCfgDLg>(main_window::kOsd, [](CPictureOSDCfgDLg& d) {
      Type(d, 1070, QStringLiteral("北门"));
      Choose(d, 1080, 5);
      Tick(d, 1093);
      Type(d, 1073, "Lane 3");
      Choose(d, 1083, 0);
      Type(d, 1103, "100.5");
      // Control ids belong to one dialog each: 1113 is the channel list in the encoding dialog but
      // the fourth text's custom y here.
      Type(d, 1113, "400");
      Tick(d, 1094);  // ticked, no name
      Choose(d, 1200, 4);
      Choose(d, 1201, 2);
      Click(d, 1057);
    }));
    // Sub stream, main stream and OSD, in that order; the indexes used further down rely on it.
    const std::vector<Cmd> fromDialogs = records_->Since(8);
    QCOMPARE(fromDialogs.size(), std::size_t(3));

    // Arguments go to the process as a list without a shell, so the empty name and the space in
    // "Lane 3" arrive unchanged. A run longer than 30 seconds is killed.
    const auto ctl = [](const QStringList& args) {
      QProcess p;
      p.start(QStringLiteral(SORBECKCTL), args);
      if (!p.waitForFinished(30000)) p.kill();
      return p.exitCode();
    };
    QCOMPARE(ctl({"encode",  "--channel",
                  "2",       "--main-resolution",
                  "960p",    "--main-fps",
                  "15",      "--main-codec",
                  "h265",    "--main-bitrate-type",
                  "vbr",     "--main-quality",
                  "medium",  "--sub-resolution",
                  "640x360", "--sub-fps",
                  "10",      "--sub-bitrate",
                  "384",     "--sub-codec",
                  "h265",    DeviceIp(9)}),
             0);
    // The tool numbers texts from 1, so --text4 is the overlay named in 1073 and --text5 the one
    // ticked with 1094.
    QCOMPARE(
        ctl({"osd", "--text1", QStringLiteral("北门"), "--pos1", "center", "--text4", "Lane 3", "--pos4", "100.5,400",
             "--text5", "", "--time-pos", "bottomleft", "--time-format", "MMDDYYYYWhhmmss", DeviceIp(9)}),
        0);
    const std::vector<Cmd> fromCtl = records_->Since(9);
    QCOMPARE(fromCtl.size(), std::size_t(3));
    for (std::size_t i = 0; i < 3; ++i) {
      QCOMPARE(fromCtl[i].code, fromDialogs[i].code);
      QCOMPARE(fromCtl[i].content, fromDialogs[i].content);
      QCOMPARE(fromCtl[i].length, fromDialogs[i].length);
    }
    // Two equal but wrong documents would pass the loop, so two values are also checked by hand:
    // the main codec, and the fourth text's x, 100.5/704 = 0.142756.
    QCOMPARE(Video(fromDialogs[1]).value("video").toObject().value("codec").toString(), QStringLiteral("H.265"));
    QCOMPARE(Osds(fromDialogs[2])[3].toObject().value("x").toString(), QStringLiteral("0.142756"));
  }

 private:
  // Picks an edit that exists in the given dialog: the main bitrate for encoding, otherwise the
  // first overlay's name.
  static int button_for_edit(CTemplateDialog& d) { return qobject_cast<CDeviceStreamConfig*>(&d) ? 1060 : 1070; }

  std::unique_ptr<Records> records_;
  QTemporaryDir langDir_;
  LanguageTable texts_;
};

// Creates the QApplication the widgets need and runs the private slots. The moc output is included
// below because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(SettingsSimTest)
#include "settings_sim_test.moc"
