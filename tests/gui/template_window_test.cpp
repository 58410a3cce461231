// Windows built from a template under the offscreen platform: each kind of control,
// the conventions a template chooses, anchors after a resize, and language texts.
// Every window of the program is built this way; their own tests pin their tables.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <vector>

#include "core/ui/template_window.h"

using namespace dialog_template;

namespace {

// A type of its own, so a test can tell the widget its factory made from any other. It has no
// Q_OBJECT, so it is recognised by dynamic_cast; qobject_cast would not work on it.
class Marker : public QWidget {
 public:
  using QWidget::QWidget;
};

// Group box first, so it stays behind what it frames.
const ControlSpec kControls[] = {
    {10, Kind::GroupBox, L"Box", {4, 4, 120, 60}},
    {11, Kind::Label, L"Name", {8, 14, 40, 8}, Anchor::Bottom},
    {12, Kind::Edit, L"cam", {50, 12, 60, 12}, Anchor::Right},
    {13, Kind::DropDownList, L"", {50, 30, 60, 40}},
    {14, Kind::CheckBox, L"On", {8, 44, 40, 10}, Anchor::BottomRight},
    {15, Kind::PushButton, L"OK", {130, 10, 50, 14}, Anchor::RightStretchV},
    {16, Kind::BitmapButton, L"", {130, 30, 24, 24}, Anchor::None},
    {17, Kind::Custom, L"", {4, 70, 180, 50}, Anchor::Stretch},
};

// The three sets differ in label alignment, label text format, default buttons, drop-down height
// and tab order. Each becomes one row of conventions_data.
constexpr Conventions kPlain{LabelAlign::Top, LabelText::Plain, ButtonDefault::Auto, DropDownHeight::Closed,
                             TabOrder::Table};
constexpr Conventions kSettings{LabelAlign::VCenter, LabelText::Auto, ButtonDefault::Never, DropDownHeight::Closed,
                                TabOrder::Focusable};
constexpr Conventions kPreview{LabelAlign::Top, LabelText::Auto, ButtonDefault::Auto, DropDownHeight::Open,
                               TabOrder::Creation};

// Size, font and control table are the same for each test; only conventions and sizing vary, so a
// differing result comes from one of those two.
Template Window(Conventions c, Sizing sizing = Sizing::Fixed) {
  return {77, L"Caption", 200, 130, 9, Frame::Dialog, sizing, c, kControls};
}

// A plain QWidget takes no keyboard focus, which is why conventions() passes a factory of its own.
QWidget* MakeMarker(const ControlSpec&, QWidget* parent) { return new Marker(parent); }

// The using-declarations make these three callable from the tests.
class Built : public CTemplateWindow {
 public:
  explicit Built(const Template& t, const CustomControl& custom = MakeMarker) : CTemplateWindow(t, custom, nullptr) {}
  using CTemplateWindow::ApplyControlTexts;
  using CTemplateWindow::BindLayout;
  using CTemplateWindow::SetControlText;
};

// The expected place of a control, worked out from the window's own base units, so no test depends
// on the pixel size of the font at hand.
QRect Pixels(const DlgRect& r, DialogBaseUnits u) {
  const DlgRect p = MapDialogRect(r, u);
  return {p.x, p.y, p.w, p.h};
}

}  // namespace

// Lets a test data column hold Conventions. The macro has to stand outside any namespace, hence
// after the anonymous one closes.
Q_DECLARE_METATYPE(dialog_template::Conventions)

class TemplateWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void eachKindIsItsWidgetInItsPlace() {
    Built w(Window(kPlain));
    const DialogBaseUnits u = w.BaseUnits();
    // With base units of zero every expected rectangle would shrink to nothing, and the
    // comparisons below would prove little.
    QVERIFY(u.cx > 0 && u.cy > 0);
    QCOMPARE(w.objectName(), QStringLiteral("77"));
    QCOMPARE(w.windowTitle(), QStringLiteral("Caption"));
    QCOMPARE(w.font().pointSize(), 9);
    QCOMPARE(w.size(), QSize(DlgToPixelsX(200, u), DlgToPixelsY(130, u)));
    // Sizing::Fixed shows as equal minimum and maximum sizes.
    QCOMPARE(w.minimumSize(), w.size());
    QCOMPARE(w.maximumSize(), w.size());
    QVERIFY(!(w.windowFlags() & Qt::WindowMaximizeButtonHint));
    QCOMPARE(w.ControlAs<QGroupBox>(10)->title(), QStringLiteral("Box"));
    QCOMPARE(w.ControlAs<QLabel>(11)->text(), QStringLiteral("Name"));
    QCOMPARE(w.ControlAs<QLineEdit>(12)->text(), QStringLiteral("cam"));
    QVERIFY(w.ControlAs<QComboBox>(13));
    QCOMPARE(w.ControlAs<QCheckBox>(14)->text(), QStringLiteral("On"));
    QCOMPARE(w.ControlAs<QPushButton>(15)->text(), QStringLiteral("OK"));
    QVERIFY(w.ControlAs<QPushButton>(16)->text().isEmpty());
    QVERIFY(dynamic_cast<Marker*>(w.Control(17)));
    // 18 is not in the table: an unknown number gives null.
    QVERIFY(!w.Control(18));
    for (const ControlSpec& c : kControls) {
      QWidget* control = w.Control(c.id);
      // The group box is a sibling of what it frames, not its parent, so all rectangles are in
      // window coordinates.
      QCOMPARE(control->parentWidget(), &w);
      QCOMPARE(control->objectName(), QString::number(c.id));
      QCOMPARE(control->geometry(), Pixels(c.rect, u));
    }
  }

  // nullptr makes an empty factory. Only the custom control goes missing; 16, just before it in
  // the table, is still built.
  void withoutAFactoryCustomControlsAreLeftOut() {
    Built w(Window(kPlain), nullptr);
    QVERIFY(!w.Control(17));
    QVERIFY(w.Control(16));
  }

  void mainWindowFrameIsResizable() {
    Template t = Window(kPlain, Sizing::Resizable);
    t.frame = Frame::MainWindow;
    Built w(t);
    QVERIFY(w.windowFlags() & Qt::WindowMaximizeButtonHint);
    QVERIFY(w.windowFlags() & Qt::WindowMinimizeButtonHint);
    QCOMPARE(w.minimumSize(), QSize(0, 0));
    w.resize(w.width() + 50, w.height() + 50);
    QCOMPARE(w.size(), QSize(DlgToPixelsX(200, w.BaseUnits()) + 50, DlgToPixelsY(130, w.BaseUnits()) + 50));
  }

  void conventions_data() {
    QTest::addColumn<Conventions>("conventions");
    QTest::addColumn<int>("labelAlign");
    QTest::addColumn<int>("labelFormat");
    QTest::addColumn<bool>("autoDefault");
    QTest::addColumn<bool>("listHeightOfStyle");
    QTest::addColumn<QList<int>>("tabOrder");
    // Numbers 10 and 11, a group box and a label, take no focus and so are absent. For this table
    // all three TabOrder values must give the same sequence.
    QTest::newRow("main window") << kPlain << int(Qt::AlignLeft | Qt::AlignTop) << int(Qt::PlainText) << true << false
                                 << QList<int>{12, 13, 14, 15, 16, 17};
    QTest::newRow("settings") << kSettings << int(Qt::AlignLeft | Qt::AlignVCenter) << int(Qt::AutoText) << false
                              << false << QList<int>{12, 13, 14, 15, 16, 17};
    QTest::newRow("preview") << kPreview << int(Qt::AlignLeft | Qt::AlignTop) << int(Qt::AutoText) << true << true
                             << QList<int>{12, 13, 14, 15, 16, 17};
  }
  void conventions() {
    QFETCH(Conventions, conventions);
    QFETCH(int, labelAlign);
    QFETCH(int, labelFormat);
    QFETCH(bool, autoDefault);
    QFETCH(bool, listHeightOfStyle);
    QFETCH(QList<int>, tabOrder);
    // Strong focus puts the custom control in the Tab sequence; without it 17 would be skipped and
    // the expected order could not be met.
    Built w(Window(conventions), [](const ControlSpec&, QWidget* parent) {
      auto* m = new Marker(parent);
      m->setFocusPolicy(Qt::StrongFocus);
      return m;
    });
    auto* label = w.ControlAs<QLabel>(11);
    QCOMPARE(int(label->alignment()), labelAlign);
    QCOMPARE(int(label->textFormat()), labelFormat);
    QCOMPARE(w.ControlAs<QPushButton>(15)->autoDefault(), autoDefault);
    QCOMPARE(w.ControlAs<QPushButton>(16)->autoDefault(), autoDefault);
    auto* list = w.ControlAs<QComboBox>(13);
    // Under DropDownHeight::Open the 40 units of the template do not set the widget's height,
    // which is its size hint; under Closed they do.
    QCOMPARE(list->height(), listHeightOfStyle ? list->sizeHint().height() : DlgToPixelsY(40, w.BaseUnits()));
    // Tab goes through the focusable controls in table order.
    w.show();
    // Without an active window focusWidget() may be null, and the loop below dereferences it.
    QVERIFY(QTest::qWaitForWindowActive(&w));
    w.Control(12)->setFocus();
    QList<int> seen;
    // Each pass notes the focused control by its object name, then presses Tab. Where the last Tab
    // lands is not recorded.
    for (int i = 0; i < tabOrder.size(); ++i) {
      seen << QApplication::focusWidget()->objectName().toInt();
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QCOMPARE(seen, tabOrder);
  }

  void controlsFollowTheirAnchorsOnceBound() {
    Built w(Window(kPlain, Sizing::Resizable));
    w.show();
    const DialogBaseUnits u = w.BaseUnits();
    const QSize start = w.size();
    // Before BindLayout a resize moves nothing, whatever the anchors say.
    w.resize(start + QSize(30, 20));
    for (const ControlSpec& c : kControls) QCOMPARE(w.Control(c.id)->geometry(), Pixels(c.rect, u));
    // Back to the start size before binding, because the expected rectangles below count the
    // change from there.
    w.resize(start);
    w.BindLayout();
    // Wider but lower: different amounts and signs show up a mix-up of the two axes.
    w.resize(start + QSize(30, -20));
    for (const ControlSpec& c : kControls) {
      const QRect r = Pixels(c.rect, u);
      QRect want = r;
      switch (c.anchor) {
        case Anchor::None: break;
        case Anchor::Right: want.translate(30, 0); break;
        case Anchor::Stretch: want.setSize(r.size() + QSize(30, -20)); break;
        case Anchor::Bottom: want.translate(0, -20); break;
        case Anchor::BottomRight: want.translate(30, -20); break;
        // Control 15 moves 30 right, keeps its top and width, and loses 20 of its height.
        case Anchor::RightStretchV:
          want.translate(30, 0);
          want.setHeight(r.height() - 20);
          break;
      }
      // The message is the control's number, since one loop checks them all.
      QVERIFY2(w.Control(c.id)->geometry() == want, qPrintable(QString::number(c.id)));
    }
  }

  void languageTextsReplaceTheTemplates() {
    QTemporaryDir dir;
    QFile ini(dir.filePath(QStringLiteral("t.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[Language]\nid=0409\n[CTRLSTRINGTABLE]\n10=Frame\n11=Label\n12=Edited\n14=Box\n15=Button\n");
    ini.close();
    // Load is given no folder here, so the file is found through the current directory. That
    // belongs to the whole process and is put back for the tests that follow.
    const QString old = QDir::currentPath();
    QDir::setCurrent(dir.path());
    LanguageTable texts;
    texts.Load(L"0409", {});
    QDir::setCurrent(old);

    Built w(Window(kPlain));
    // 99 is neither in the template nor in the file, and must be passed over without harm.
    w.ApplyControlTexts(texts, std::vector<int>{10, 11, 12, 14, 15, 99});
    QCOMPARE(w.ControlAs<QGroupBox>(10)->title(), QStringLiteral("Frame"));
    QCOMPARE(w.ControlAs<QLabel>(11)->text(), QStringLiteral("Label"));
    QCOMPARE(w.ControlAs<QLineEdit>(12)->text(), QStringLiteral("cam"));  // an edit holds a value, not a caption
    QCOMPARE(w.ControlAs<QCheckBox>(14)->text(), QStringLiteral("Box"));
    QCOMPARE(w.ControlAs<QPushButton>(15)->text(), QStringLiteral("Button"));
    // Sets a text directly, without a language table, on a button that was built with none.
    w.SetControlText(16, QStringLiteral("x"));
    QCOMPARE(w.ControlAs<QPushButton>(16)->text(), QStringLiteral("x"));
  }
};

// Creates the QApplication the widgets need and runs the private slots, conventions() once for
// each data row.
QTEST_MAIN(TemplateWindowTest)
#include "template_window_test.moc"
