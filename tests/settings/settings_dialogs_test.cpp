// The encoding and OSD dialogs under the offscreen platform: their templates (the
// numbers below are the template tables, written out here independently of the
// code's own), texts in both languages, what shows and hides, and what a text
// control lets through. What the dialogs send is tested against the simulator in
// settings_sim_test.cpp.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>
#include <cstdint>

#include "core/language_table.h"
#include "settings/ui/device_stream_config.h"
#include "settings/ui/edit_refusal.h"
#include "settings/ui/picture_osd_cfg_dlg.h"
#include "settings/setting_values.h"

namespace {

// Builds the encoding and OSD dialogs, finds their controls by numeric id and compares places,
// texts and behaviour with values written out here. A Place holds dialog units, which a dialog's
// own base units turn into pixels, so the tables hold for whatever font is in use. CheckPlace and
// CheckNothingClippedOrOverlapping do the layout checks. Texts supplies a loaded language table,
// while tests about layout or visibility use an empty one. Tests that look at visibility show the
// dialog first, since a child of a hidden window does not count as visible.
struct Place {
  int id;
  int x, y, w, h;  // h 0: a drop-down list, whose height is the style's
};

// Template 369. Our changes: the main resolution list is 86 wide, not 70, so its
// longest text shows whole; two lines above the buttons (1119) name the device the
// settings go to, and the buttons and the dialog's foot move 21 down for them.
const Place kEncodingPlaces[] = {
    {1116, 17, 8, 49, 12},    {1113, 73, 8, 70, 0},    {1117, 4, 21, 166, 98},   {1034, 17, 31, 49, 12},
    {1053, 73, 31, 86, 0},    {1040, 17, 48, 49, 12},  {1054, 73, 48, 70, 0},    {1058, 147, 48, 18, 12},
    {1111, 17, 65, 49, 12},   {1109, 73, 65, 70, 0},   {1036, 17, 82, 49, 12},   {1052, 73, 82, 70, 0},
    {1041, 17, 99, 49, 12},   {1060, 73, 99, 70, 12},  {1059, 147, 99, 22, 12},  {1043, 17, 99, 49, 12},
    {1055, 73, 99, 70, 0},    {1118, 4, 121, 166, 77}, {1046, 17, 129, 49, 12},  {1069, 73, 129, 70, 0},
    {1050, 17, 146, 49, 12},  {1071, 73, 146, 70, 0},  {1076, 147, 146, 18, 12}, {1112, 16, 163, 44, 12},
    {1110, 73, 163, 70, 0},   {1062, 17, 180, 49, 12}, {1065, 73, 180, 70, 12},  {1079, 147, 180, 22, 12},
    {1119, 17, 200, 153, 20}, {1057, 34, 223, 50, 14}, {1056, 90, 223, 50, 14},
};

// Template 368: the time group and overlay 1; overlays 2 to 6 repeat overlay 1 moved
// with their group boxes. Our change: the time format list is 92 wide, not 73, and
// the time's X and Y labels and edits stand 20 further right (164, 190, 157, 181).
const Place kOsdPlaces[] = {
    {1209, 7, 14, 413, 70},   {1208, 17, 28, 49, 8},   {1202, 76, 26, 73, 12},  {1210, 17, 46, 49, 8},
    {1201, 76, 44, 92, 0},    {1207, 17, 63, 49, 12},  {1200, 76, 63, 73, 0},   {1205, 184, 50, 8, 8},
    {1206, 210, 50, 8, 8},    {1203, 177, 63, 23, 14}, {1204, 201, 63, 23, 14}, {1057, 152, 328, 50, 14},
    {1056, 226, 328, 50, 14},
};
// Top-left corners of group boxes 1151 to 1156, two to a row. The rows are not evenly spaced (97,
// 162, 229: steps of 65 and 67), so an overlay's offset has to come from this table and not from a
// fixed pitch.
const int kBoxes[6][2] = {{14, 97}, {218, 97}, {14, 162}, {218, 162}, {14, 229}, {218, 229}};
// Overlay 1: switch, name edit, position list, X and Y edits.
const Place kOverlay1[] = {
    {1090, 74, 104, -1, -1},  {1070, 74, 121, 73, 12},  {1080, 74, 140, 73, 0},
    {1100, 155, 141, 23, 14}, {1110, 179, 141, 23, 14},
};

// Each of the four numbers is converted by itself, the width too, and not as a difference of two
// converted edges, which could round differently. An h of 0 or -1 takes heightPixels instead.
QRect Pixels(const Place& p, DialogBaseUnits u, int heightPixels) {
  return QRect(DlgToPixelsX(p.x, u), DlgToPixelsY(p.y, u), DlgToPixelsX(p.w, u),
               p.h > 0 ? DlgToPixelsY(p.h, u) : heightPixels);
}

// The control's own height is passed as the wanted one, so for a drop-down list the height
// compares with itself and only place and width are tested. A failed check returns from this
// helper alone; the caller's loop goes on to the next control.
void CheckPlace(const CTemplateDialog& dlg, const Place& p) {
  QWidget* w = dlg.Control(p.id);
  QVERIFY2(w, qPrintable(QString::number(p.id)));
  const DialogBaseUnits u = dlg.BaseUnits();
  const QRect want = Pixels(p, u, w->height());
  // A width of -1 means only the corner is known, as for overlay switch 1090. The rectangle made
  // from it has a negative size, but its top left is still x and y.
  if (p.w < 0) {
    QCOMPARE(w->pos(), want.topLeft());
  } else {
    QVERIFY2(
        w->geometry() == want,
        qPrintable(
            QStringLiteral("%1 at %2,%3 %4x%5").arg(p.id).arg(w->x()).arg(w->y()).arg(w->width()).arg(w->height())));
  }
}

// The shipped language files in a directory of their own, loaded by language id.
LanguageTable Texts(const QString& id) {
  // Static, so the directory outlives each call: the first call copies the two files, later ones
  // find them there, and it is removed when the program ends.
  static QTemporaryDir dir;
  for (const char* f : {"cn.ini", "en.ini"})
    if (!QFile::exists(dir.filePath(f))) QFile::copy(QStringLiteral(SORBECK_SOURCE_DIR "/lang/") + f, dir.filePath(f));
  // Load gets only a language id, so the working directory is what leads it to the copies. It is
  // put back before returning, because it belongs to the whole process and later tests would
  // otherwise run from the temporary directory.
  const QString old = QDir::currentPath();
  QDir::setCurrent(dir.path());
  LanguageTable t;
  t.Load(id.toStdWString());
  QDir::setCurrent(old);
  return t;
}

// Check boxes and push buttons both come through QAbstractButton. Another kind of widget, or a
// null pointer from a missing control, gives an empty string, so a comparison with a real text
// fails instead of crashing.
QString TextOf(QWidget* w) {
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  return {};
}

// Every visible text fits its control, and no two visible controls overlap apart
// from a group box and what it frames.
void CheckNothingClippedOrOverlapping(const CTemplateDialog& dlg) {
  // Direct children only: a combo box has inner widgets of its own, which would otherwise be
  // measured and reported as overlapping it.
  const QList<QWidget*> all = dlg.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  for (QWidget* w : all) {
    // Hidden controls must be left out because some share a place: 1041 and 1043 both stand at 17,
    // 99 and are shown in turn. It also means the dialog has to be shown before the call, or
    // nothing is checked.
    if (!w->isVisible()) continue;
    const QString name = w->objectName();
    const QFontMetrics fm(w->font());
    if (auto* list = qobject_cast<QComboBox*>(w)) {
      // The style is asked for the part of the list that holds the text, without the arrow. Every
      // entry is measured against it, not just the current one, since any of them may be chosen.
      QStyleOptionComboBox opt;
      opt.initFrom(list);
      const QRect text = list->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, list);
      for (int i = 0; i < list->count(); ++i)
        QVERIFY2(fm.horizontalAdvance(list->itemText(i)) <= text.width(), qPrintable(name + ": " + list->itemText(i)));
      QVERIFY2(fm.height() <= text.height(), qPrintable(name));
    } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
      // Leaves 20 pixels beyond the title for the frame on both sides: a title 100 pixels wide
      // needs a box of at least 120.
      QVERIFY2(fm.horizontalAdvance(group->title()) + 20 <= group->width(), qPrintable(name));
    } else if (auto* box = qobject_cast<QCheckBox*>(w)) {
      // The size hint counts the tick square and its gap as well as the text, which the font
      // metrics alone would miss.
      QVERIFY2(box->sizeHint().width() <= box->width(), qPrintable(name));
      QVERIFY2(box->sizeHint().height() <= box->height() + 2, qPrintable(name));
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
      QVERIFY2(fm.horizontalAdvance(button->text()) + 8 <= button->width(), qPrintable(name));
    } else if (auto* label = qobject_cast<QLabel*>(w); label && label->wordWrap()) {
      // Wrapped labels are tested before plain ones because their text may be wider than the
      // label; what matters is the height it takes once broken into lines.
      QVERIFY2(label->heightForWidth(label->width()) <= label->height(), qPrintable(name + ": " + label->text()));
      // Lines break at spaces, so a single word wider than the label would still be cut although
      // the height is right.
      for (const QString& word : label->text().split(' '))
        QVERIFY2(fm.horizontalAdvance(word) <= label->width(), qPrintable(name + ": " + word));
    } else if (label) {
      QVERIFY2(fm.horizontalAdvance(label->text()) <= label->width(), qPrintable(name + ": " + label->text()));
      QVERIFY2(fm.height() <= label->height() + 1, qPrintable(name));
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      // Only the height matters for an edit, as it scrolls text that is too long.
      QVERIFY2(fm.height() <= edit->height(), qPrintable(name));
    }
    // Group boxes are siblings of the controls they frame, not their parents, so the two always
    // intersect. They are skipped on both sides of the comparison.
    if (qobject_cast<QGroupBox*>(w)) continue;
    for (QWidget* other : all) {
      if (other == w || !other->isVisible() || qobject_cast<QGroupBox*>(other)) continue;
      QVERIFY2(!w->geometry().intersects(other->geometry()), qPrintable(name + " overlaps " + other->objectName()));
    }
  }
}

// Stops the whole run when the control is missing or of another type, so callers can use the
// result without a null check.
template <typename T>
T* Get(const CTemplateDialog& dlg, int id) {
  T* w = qobject_cast<T*>(dlg.Control(id));
  if (!w) qFatal("control %d is missing or of another kind", id);
  return w;
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data fills the rows for the slot
// it is named after, so the two must be renamed together. Each test builds its own dialogs and
// leaves no state in them for the next.
class SettingsDialogsTest : public QObject {
  Q_OBJECT

 private slots:
  void encodingTemplate() {
    const LanguageTable none;
    CDeviceStreamConfig dlg(none, 2);
    dlg.show();
    const DialogBaseUnits u = dlg.BaseUnits();
    // With base units of zero every wanted rectangle would shrink to nothing, and the comparisons
    // below would say little.
    QVERIFY(u.cx > 0 && u.cy > 0);
    QCOMPARE(dlg.size(), QSize(DlgToPixelsX(175, u), DlgToPixelsY(245, u)));
    for (const Place& p : kEncodingPlaces) CheckPlace(dlg, p);
    // Geometry does not tell what a control is, so one list, one edit and one group box are also
    // checked by type.
    QVERIFY(qobject_cast<QComboBox*>(dlg.Control(1113)));
    QVERIFY(qobject_cast<QLineEdit*>(dlg.Control(1060)));
    QVERIFY(qobject_cast<QGroupBox*>(dlg.Control(1117)));
  }

  void osdTemplate() {
    const LanguageTable none;
    CPictureOSDCfgDLg dlg(none);
    dlg.show();
    const DialogBaseUnits u = dlg.BaseUnits();
    QCOMPARE(dlg.size(), QSize(DlgToPixelsX(427, u), DlgToPixelsY(356, u)));
    for (const Place& p : kOsdPlaces) CheckPlace(dlg, p);
    // Ids run in step with the overlay number: box 1150 + n, the others overlay 1's id plus n - 1.
    // For n = 4 the box is at 218, 162, so dx = 204 and dy = 65, and name edit 1070 becomes 1073
    // at 278, 186.
    for (int n = 1; n <= 6; ++n) {
      const int dx = kBoxes[n - 1][0] - kBoxes[0][0];
      const int dy = kBoxes[n - 1][1] - kBoxes[0][1];
      CheckPlace(dlg, {1150 + n, kBoxes[n - 1][0], kBoxes[n - 1][1], 202, 63});
      for (const Place& p : kOverlay1) CheckPlace(dlg, {p.id + n - 1, p.x + dx, p.y + dy, p.w, p.h});
      QVERIFY(qobject_cast<QCheckBox*>(dlg.Control(1089 + n)));
      // The labels: name and position on the left of their controls, X and Y above
      // the edits, all inside the box.
      const QRect box = dlg.Control(1150 + n)->geometry();
      // All these geometries are in the dialog's coordinates, the box's too, because the controls
      // are its siblings. They can be compared without mapping.
      const auto g = [&](int id) { return dlg.Control(id)->geometry(); };
      for (int id : {1062 + n, 1139 + n, 1119 + n, 1129 + n, 1089 + n, 1069 + n, 1079 + n, 1099 + n, 1109 + n})
        QVERIFY2(box.contains(g(id)), qPrintable(QString::number(id)));
      QVERIFY(g(1062 + n).right() < g(1069 + n).left());
      QVERIFY(g(1062 + n).top() >= g(1069 + n).top() && g(1062 + n).bottom() <= g(1069 + n).bottom());
      QVERIFY(g(1139 + n).right() < g(1079 + n).left());
      QVERIFY(g(1119 + n).bottom() < g(1099 + n).top());
      QVERIFY(g(1129 + n).bottom() < g(1109 + n).top());
      QVERIFY(g(1119 + n).left() >= g(1099 + n).left() && g(1119 + n).right() <= g(1099 + n).right());
      QVERIFY(g(1129 + n).left() >= g(1109 + n).left() && g(1129 + n).right() <= g(1109 + n).right());
    }
  }

  // A few texts per language are written out, so that the language file is tested against
  // something other than itself; the remaining captions are compared with the table's own lookup.
  void texts_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("encodingCaption");
    QTest::addColumn<QString>("osdConfirm");
    QTest::addColumn<QString>("channel1");
    QTest::addColumn<QString>("fullRate");
    QTest::addColumn<QString>("positionLabel");
    QTest::addColumn<QString>("topRight");
    // clang-format off
    QTest::newRow("Chinese") << "0804" << QStringLiteral("编码参数配置") << QStringLiteral("确定")
                             << QStringLiteral("通道数01") << QStringLiteral("全帧率") << QStringLiteral("坐标：")
                             << QStringLiteral("右上");
    QTest::newRow("English") << "0409" << "Encoding settings" << "OK" << "Channel 01" << "Full frame rate"
                             << "Position:" << "Top right";
    // clang-format on
  }
  void texts() {
    QFETCH(QString, language);
    QFETCH(QString, encodingCaption);
    QFETCH(QString, osdConfirm);
    QFETCH(QString, channel1);
    QFETCH(QString, fullRate);
    QFETCH(QString, positionLabel);
    QFETCH(QString, topRight);
    const LanguageTable t = Texts(language);
    // Were no file loaded, the dialog and the table could both give empty texts, and the
    // comparisons below would pass without testing anything.
    QVERIFY(!t.Path().empty());
    const auto ctrl = [&](int n) { return QString::fromStdWString(t.CtrlText(n)); };

    CDeviceStreamConfig enc(t, 12);
    QCOMPARE(enc.windowTitle(), encodingCaption);
    for (int id : {1116, 1117, 1040, 1034, 1111, 1036, 1041, 1043, 1046, 1050, 1112, 1062, 1118, 1057, 1056})
      QCOMPARE(TextOf(enc.Control(id)), ctrl(id));
    QCOMPARE(TextOf(enc.Control(1058)), QStringLiteral("(FPS)"));
    QCOMPARE(TextOf(enc.Control(1079)), QStringLiteral("(Kbps)"));
    auto* channels = Get<QComboBox>(enc, 1113);
    QCOMPARE(channels->count(), 12);
    QCOMPARE(channels->itemText(0), channel1);
    // The number has two digits: dropping the last two characters of "Channel 01" and adding 12
    // gives "Channel 12", in either language.
    QCOMPARE(channels->itemText(11), channel1.chopped(2) + "12");
    auto* rates = Get<QComboBox>(enc, 1054);
    // Entry i is the rate i + 1, from 1 to 24, and the full rate follows as the last entry.
    QCOMPARE(rates->count(), 25);
    QCOMPARE(rates->itemText(0), QStringLiteral("1"));
    QCOMPARE(rates->itemText(23), QStringLiteral("24"));
    QCOMPARE(rates->itemText(24), fullRate);
    QCOMPARE(Get<QComboBox>(enc, 1053)->itemText(2), QString::fromStdWString(t.String(241)));
    QCOMPARE(Get<QComboBox>(enc, 1055)->itemText(4), QString::fromStdWString(t.String(247)));
    QCOMPARE(Get<QComboBox>(enc, 1069)->itemText(3), QStringLiteral("QVGA"));
    QCOMPARE(Get<QComboBox>(enc, 1052)->itemText(0), QStringLiteral("VBR"));
    QCOMPARE(Get<QComboBox>(enc, 1110)->itemText(1), QStringLiteral("H265"));

    CPictureOSDCfgDLg osd(t);
    QCOMPARE(osd.windowTitle(), QStringLiteral("OSD"));
    QCOMPARE(TextOf(osd.Control(1057)), osdConfirm);
    for (int n = 1; n <= 6; ++n) {
      QCOMPARE(TextOf(osd.Control(1150 + n)), QStringLiteral("OSD%1").arg(n));  // one key lower
      QCOMPARE(TextOf(osd.Control(1139 + n)), positionLabel);                   // all under 1140
      QCOMPARE(TextOf(osd.Control(1062 + n)), ctrl(1062 + n));
      QCOMPARE(TextOf(osd.Control(1119 + n)), QStringLiteral("X"));
    }
    for (int id : {1210, 1207, 1208, 1209, 1056}) QCOMPARE(TextOf(osd.Control(id)), ctrl(id));
    QCOMPARE(Get<QComboBox>(osd, 1200)->currentText(), topRight);
    QCOMPARE(Get<QComboBox>(osd, 1201)->itemText(5), QStringLiteral("DDMMYYYYhhmmss"));
    QCOMPARE(Get<QComboBox>(osd, 1201)->toolTip(), QString::fromStdWString(t.String(5200)));
    // Equality alone would also hold for two empty strings, so the tool tip must have a text as
    // well.
    QVERIFY(!Get<QComboBox>(osd, 1201)->toolTip().isEmpty());
  }

  // In both languages, with every choice a list can show.
  void nothingClippedOrOverlapping_data() {
    QTest::addColumn<QString>("language");
    // clang-format off
    QTest::newRow("Chinese") << "0804";
    QTest::newRow("English") << "0409";
    // clang-format on
  }
  void nothingClippedOrOverlapping() {
    QFETCH(QString, language);
    const LanguageTable t = Texts(language);
    // 255 is the highest channel count the dialog takes, so all the channel names it can list are
    // measured.
    CDeviceStreamConfig enc(t, 255);
    enc.ShowTarget("02:5b:20:00:00:03", "255.255.255.255");  // the longest address
    enc.show();
    // An empty label would pass the fitting check, so the target line must be filled first.
    QVERIFY(!TextOf(enc.Control(1119)).isEmpty());
    CheckNothingClippedOrOverlapping(enc);
    // The dialog opens in the CBR layout. Switching swaps in the controls that were hidden, and
    // the check runs again on them.
    Get<QComboBox>(enc, 1052)->setCurrentIndex(0);  // the VBR layout
    CheckNothingClippedOrOverlapping(enc);
    CPictureOSDCfgDLg osd(t);
    osd.show();
    CheckNothingClippedOrOverlapping(osd);
    // Entry 0 of each position list is the custom position, which brings up the coordinate labels
    // and edits, the most crowded state of the dialog.
    for (int id : {1080, 1081, 1082, 1083, 1084, 1085, 1200}) Get<QComboBox>(osd, id)->setCurrentIndex(0);
    CheckNothingClippedOrOverlapping(osd);
  }

  // The device the dialog configures, in the language's words; an address with hidden
  // characters shows them spelled out.
  void targetIsShown_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("shown");
    QTest::newRow("Chinese") << "0804" << QStringLiteral("配置设备 02:5b:20:00:00:03，地址 10.77.1.4<U+202E>");
    QTest::newRow("English") << "0409" << QStringLiteral("For device 02:5b:20:00:00:03 at 10.77.1.4<U+202E>");
  }
  void targetIsShown() {
    QFETCH(QString, language);
    QFETCH(QString, shown);
    const LanguageTable t = Texts(language);
    CDeviceStreamConfig dlg(t, 1);
    // U+202E is invisible and reverses the direction of the text after it, so an address holding
    // it would look like another one if it were not spelled out.
    dlg.ShowTarget("02:5b:20:00:00:03", "10.77.1.4\u202E");
    QCOMPARE(TextOf(dlg.Control(1119)), shown);
  }

  // The one rule for a bitrate, shared with sorbeckctl: a field that holds no whole
  // number of Kbps keeps the dialog open, framed in red with the reason; the next edit
  // takes the mark off, and a good value goes through.
  void bitrates_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("kbps");  // -1: refused
    // clang-format off
    QTest::newRow("negative") << "-5" << -1;
    QTest::newRow("unit after") << "512kbps" << -1;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("exponent") << "1e3" << -1;
    QTest::newRow("sign") << "+64" << -1;
    QTest::newRow("full-width digits") << QStringLiteral("２０４８") << -1;
    QTest::newRow("beyond 32 bits") << "2147483648" << -1;
    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("blanks around") << "  64 " << 64;
    QTest::newRow("largest") << "2147483647" << 2147483647;
    // clang-format on
  }
  void bitrates() {
    QFETCH(QString, text);
    QFETCH(int, kbps);
    const LanguageTable t = Texts("0409");
    // -1 can stand for a refusal because no negative bitrate is accepted: "-5" is itself a refused
    // row.
    QCOMPARE(setting_values::BitrateFromText(text.toStdString()).value_or(-1), kbps);
    // Main and sub stream have a field each, and both must follow the same rule. The dialog is new
    // for each field, so a mark from the first cannot carry over.
    for (int field : {1060, 1065}) {
      CDeviceStreamConfig dlg(t, 1);
      dlg.show();
      auto* edit = Get<QLineEdit>(dlg, field);
      edit->setText(text);
      QTest::mouseClick(dlg.Control(1057), Qt::LeftButton);
      int sent = kbps;
      if (kbps < 0) {
        QVERIFY(dlg.isVisible());
        QVERIFY(dlg.result() != QDialog::Accepted);
        QVERIFY(RefusalShown(edit));
        QCOMPARE(edit->toolTip(), QStringLiteral("A bitrate is a whole number of Kbps from 0 to 2147483647."));
        QVERIFY(edit->styleSheet().contains(QStringLiteral("border")));
        // Only the field at fault is marked; the other one still holds a valid value.
        QVERIFY(!RefusalShown(Get<QLineEdit>(dlg, field == 1060 ? 1065 : 1060)));
        // Typing replaces a selection. Without it the digits would join the refused text, as in
        // "-5128".
        edit->selectAll();
        QTest::keyClicks(edit, QStringLiteral("128"));
        QVERIFY(!RefusalShown(edit));
        QVERIFY(edit->styleSheet().isEmpty());
        QTest::mouseClick(dlg.Control(1057), Qt::LeftButton);
        // From here the value expected in the result is the one typed as a correction, not the
        // row's.
        sent = 128;
      }
      QCOMPARE(dlg.result(), int(QDialog::Accepted));
      QCOMPARE(field == 1060 ? dlg.Result().mainBitrate : dlg.Result().subBitrate, sent);
    }
  }

  void bitrateTypeShowsItsControls() {
    const LanguageTable none;
    CDeviceStreamConfig dlg(none, 1);
    dlg.show();
    // Visibility as Qt reports it includes the parents, so this is meaningful only after the
    // dialog is shown.
    const auto shown = [&](int id) { return dlg.Control(id)->isVisible(); };
    QCOMPARE(Get<QComboBox>(dlg, 1052)->currentText(), QStringLiteral("CBR"));
    QVERIFY(shown(1041) && shown(1059) && shown(1060) && !shown(1043) && !shown(1055));
    // A value other than the default shows that changing the type resets the field: 777 is back at
    // 2048 after the switch to VBR. The VBR list is tested likewise below, from entry 3 back to 0.
    Get<QLineEdit>(dlg, 1060)->setText("777");
    Get<QComboBox>(dlg, 1052)->setCurrentIndex(0);
    QVERIFY(!shown(1041) && !shown(1059) && !shown(1060) && shown(1043) && shown(1055));
    QCOMPARE(Get<QLineEdit>(dlg, 1060)->text(), QStringLiteral("2048"));
    Get<QComboBox>(dlg, 1055)->setCurrentIndex(3);
    Get<QComboBox>(dlg, 1052)->setCurrentIndex(1);
    QVERIFY(shown(1041) && shown(1059) && shown(1060) && !shown(1043) && !shown(1055));
    QCOMPARE(Get<QComboBox>(dlg, 1055)->currentIndex(), 0);
  }

  void customPositionShowsTheEdits() {
    const LanguageTable none;
    CPictureOSDCfgDLg dlg(none);
    dlg.show();
    for (int n = 1; n <= 6; ++n)
      for (int id : {1099 + n, 1109 + n, 1119 + n, 1129 + n}) QVERIFY(!dlg.Control(id)->isVisible());
    for (int id : {1203, 1204, 1205, 1206}) QVERIFY(!dlg.Control(id)->isVisible());
    // 1083 is the position list of overlay 4 (1079 + 4), so only the controls with n = 4 may
    // appear.
    Get<QComboBox>(dlg, 1083)->setCurrentIndex(0);
    for (int n = 1; n <= 6; ++n)
      for (int id : {1099 + n, 1109 + n, 1119 + n, 1129 + n}) QCOMPARE(dlg.Control(id)->isVisible(), n == 4);
    Get<QComboBox>(dlg, 1200)->setCurrentIndex(0);
    for (int id : {1203, 1204, 1205, 1206}) QVERIFY(dlg.Control(id)->isVisible());
    // Nothing was typed here: 703 is what the X edit holds when the custom position is first
    // chosen.
    QCOMPARE(Get<QLineEdit>(dlg, 1203)->text(), QStringLiteral("703"));
    Get<QComboBox>(dlg, 1200)->setCurrentIndex(5);
    for (int id : {1203, 1204, 1205, 1206}) QVERIFY(!dlg.Control(id)->isVisible());
  }

  // A name over 21 UTF-16 units is refused in the edit, typed or pasted.
  void longNamesAreRefused() {
    const LanguageTable none;
    CPictureOSDCfgDLg dlg(none);
    dlg.show();
    auto* name = Get<QLineEdit>(dlg, 1071);
    name->setFocus();
    // Keys arrive one at a time, so A to U fill the 21 places and V to Z are refused singly. An
    // insert is judged as one piece, which is why the 23 characters below leave "gate" unchanged.
    QTest::keyClicks(name, QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    QCOMPARE(name->text(), QStringLiteral("ABCDEFGHIJKLMNOPQRSTU"));
    name->clear();
    name->insert(QStringLiteral("gate"));
    name->insert(QStringLiteral("0123456789012345678"));  // 23 in all: refused whole
    QCOMPARE(name->text(), QStringLiteral("gate"));
    name->insert(QStringLiteral("大门东侧入口一号摄像机A"));  // 12 more: 16
    QCOMPARE(name->text().size(), 16);
    name->clear();
    // The camera sign takes two UTF-16 units: 20 + 2 = 22 is refused whole, with no half of the
    // pair kept, while 19 + 2 = 21 below just fits.
    name->insert(QString(20, u'x') + QString::fromUtf8("\xF0\x9F\x93\xB7"));  // a pair past 21
    QCOMPARE(name->text(), QString());
    name->insert(QString(19, u'x') + QString::fromUtf8("\xF0\x9F\x93\xB7"));
    QCOMPARE(name->text().size(), 21);
  }

  // A refused name is not dropped without a word: the field is framed in red and says
  // why, at once and in its tool tip, until the next edit.
  void refusedNameSaysWhy_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("standing");
    QTest::addColumn<QString>("refused");
    // clang-format off
    QTest::newRow("Chinese") << "0804" << QStringLiteral("名称最多 21 个字符。")
                             << QStringLiteral("名称最多 21 个字符；这段文字有 27 个字符，未被接受。");
    QTest::newRow("English") << "0409" << "A name holds at most 21 characters."
                             << "A name holds at most 21 characters; this text has 27, so it was not taken.";
    // clang-format on
  }
  void refusedNameSaysWhy() {
    QFETCH(QString, language);
    QFETCH(QString, standing);
    QFETCH(QString, refused);
    const LanguageTable t = Texts(language);
    CPictureOSDCfgDLg dlg(t);
    dlg.show();
    auto* name = Get<QLineEdit>(dlg, 1072);
    QCOMPARE(name->toolTip(), standing);
    name->setFocus();
    QTest::keyClicks(name, QStringLiteral("gate"));
    QVERIFY(!RefusalShown(name));
    // 4 characters are there and 23 are inserted. The message gives the length the name would have
    // had, 27, not that of the inserted piece.
    name->insert(QStringLiteral("01234567890123456789012"));  // 27 in all: refused whole
    QCOMPARE(name->text(), QStringLiteral("gate"));
    QVERIFY(RefusalShown(name));
    QCOMPARE(name->toolTip(), refused);
    QVERIFY(name->styleSheet().contains(QStringLiteral("border")));
    // Waits for the tip for a while instead of looking once, as it may appear only after events
    // have been handled.
    QTRY_COMPARE(QToolTip::text(), refused);
    QTest::keyClicks(name, QStringLiteral("1"));
    QCOMPARE(name->text(), QStringLiteral("gate1"));
    QVERIFY(!RefusalShown(name));
    // The tip goes back to the standing hint about the limit and not to an empty one, so the hint
    // has to be restored when the mark is taken off.
    QCOMPARE(name->toolTip(), standing);
    QVERIFY(name->styleSheet().isEmpty());
    for (int n = 1; n <= 6; ++n) QCOMPARE(Get<QLineEdit>(dlg, 1069 + n)->toolTip(), standing);
  }

  // Unlike the bitrate rule, these readers take the number a text starts with and ignore the rest:
  // "512kbps" is refused as a bitrate but gives 512 here. A text with no number at its start gives
  // 0.
  void leadingNumbers_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("integer");
    QTest::addColumn<float>("real");
    // clang-format off
    QTest::newRow("plain") << "2048" << 2048 << 2048.0f;
    QTest::newRow("unit after") << "512kbps" << 512 << 512.0f;
    QTest::newRow("blanks and sign") << "  +64" << 64 << 64.0f;
    QTest::newRow("negative") << "-5" << -5 << -5.0f;
    QTest::newRow("fraction") << "12.75" << 12 << 12.75f;
    // The integer reader stops at the "e" and gives 1, while the real one reads the exponent and
    // gives 1000.
    QTest::newRow("exponent") << "1e3" << 1 << 1000.0f;
    QTest::newRow("none") << "abc" << 0 << 0.0f;
    QTest::newRow("empty") << "" << 0 << 0.0f;
    QTest::newRow("sign only") << "-" << 0 << 0.0f;
    QTest::newRow("comma") << "3,5" << 3 << 3.0f;
    QTest::newRow("full-width digits") << QStringLiteral("２０４８") << 0 << 0.0f;
    // Integers out of range stop at the nearest 32-bit limit and do not wrap round. The real value
    // is kept, as a float still reaches that far.
    QTest::newRow("too large") << "99999999999999999999" << 2147483647 << 1e20f;
    QTest::newRow("too small") << "-99999999999" << int(INT32_MIN) << -99999999999.0f;
    QTest::newRow("infinite") << "inf" << 0 << 0.0f;
    // Beyond the range of a float the result is 0, not infinity, the same as for the text "inf"
    // above.
    QTest::newRow("beyond float") << "1e50" << 1 << 0.0f;
    // clang-format on
  }
  void leadingNumbers() {
    QFETCH(QString, text);
    QFETCH(int, integer);
    QFETCH(float, real);
    QCOMPARE(LeadingInteger(text), integer);
    // QCOMPARE allows floats a small relative difference, so the large values need not match to
    // the last bit.
    QCOMPARE(LeadingReal(text), real);
  }

  // Counts are held between 0 and 255, and negative or empty texts give 0. The constructor applies
  // the upper limit itself, so a count that did not come from a text is limited too.
  void channelCounts() {
    QCOMPARE(ChannelCountFromText("4"), 4);
    QCOMPARE(ChannelCountFromText(""), 0);
    QCOMPARE(ChannelCountFromText("0"), 0);
    QCOMPARE(ChannelCountFromText("-3"), 0);
    QCOMPARE(ChannelCountFromText("100000"), 255);
    const LanguageTable none;
    QCOMPARE(CDeviceStreamConfig(none, 100000).ChannelCount(), 255);
  }
};

// Supplies main with the QApplication that widgets need. The moc include must come after the
// class, because the class is declared in a source file and its generated code needs the full
// declaration.
QTEST_MAIN(SettingsDialogsTest)
#include "settings_dialogs_test.moc"
