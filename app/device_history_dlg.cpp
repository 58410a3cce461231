#include "app/device_history_dlg.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QScreen>
#include <QScrollBar>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <iterator>

#include "core/text_ids.h"
#include "platform/visible_text.h"

namespace {

QString Str(const LanguageTable& texts, int number) { return QString::fromStdWString(texts.String(number)); }

// Device texts are shown as they are, never as markup; the ledger keeps them as UTF-8.
QTableWidgetItem* Cell(const QString& text) {
  auto* item = new QTableWidgetItem(text);
  // Leaving out ItemIsEditable keeps the cell read-only, and the tooltip gives the full text when
  // a narrowed column cuts it off.
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  item->setToolTip(text);
  return item;
}

// A text on record (a device's, a station's, a file's name), its hidden characters spelled out.
QString Utf8(const std::string& s) { return QString::fromStdString(VisibleUtf8(s)); }

}  // namespace

CDeviceHistoryDlg::CDeviceHistoryDlg(const LanguageTable& texts, const QString& mac,
                                     const std::vector<ledger::Entry>& entries, const QString& error,
                                     ledger::Source source, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(Str(texts, text_ids::kHistoryCaption).replace(QStringLiteral("%s"), mac));
  auto* layout = new QVBoxLayout(this);
  if (!error.isEmpty()) note_ = Str(texts, text_ids::kHistoryUnreadable).replace(QStringLiteral("%s"), error);
  else if (source == ledger::Source::SpoolOnly) note_ = Str(texts, text_ids::kHistorySpoolOnly);
  if (!note_.isEmpty()) {
    auto* note = new QLabel(note_, this);
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    layout->addWidget(note);
  }
  table_ =
      new QTableWidget(static_cast<int>(entries.size()), static_cast<int>(std::size(text_ids::kHistoryHeadings)), this);
  QStringList headings;
  for (int number : text_ids::kHistoryHeadings) headings << Str(texts, number);
  table_->setHorizontalHeaderLabels(headings);
  table_->verticalHeader()->hide();
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  for (int r = 0; r < static_cast<int>(entries.size()); ++r) {
    const ledger::Entry& e = entries[static_cast<std::size_t>(r)];
    const int result = text_ids::kHistoryResults[static_cast<int>(e.outcome.result)];
    const int operation = ops::Row(e.intent.operation).windowText;
    QString firmware = Utf8(e.intent.firmwareBefore);
    if (!e.outcome.firmwareAfter.empty()) firmware += QStringLiteral(" → ") + Utf8(e.outcome.firmwareAfter);
    // A label's UID; for a UID change the file given (its `uid` is what the device
    // held before), else the package.
    const bool label = e.intent.operation == ops::Operation::Label || e.intent.operation == ops::Operation::Print;
    const QString what = label                      ? Utf8(e.intent.uid)
                         : e.intent.uidFile.empty() ? Utf8(e.intent.packageName)
                                                    : Utf8(e.intent.uidFile);
    const QString columns[] = {
        QDateTime::fromMSecsSinceEpoch(e.timeMs).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
        Utf8(e.station),
        Str(texts, operation),
        Str(texts, result),
        Utf8(e.outcome.cause),
        firmware,
        what,
    };
    for (int c = 0; c < static_cast<int>(std::size(columns)); ++c) table_->setItem(r, c, Cell(columns[c]));
  }
  table_->resizeColumnsToContents();
  table_->horizontalHeader()->setStretchLastSection(true);
  layout->addWidget(table_);
  // Wide enough for every column, within the screen.
  int width = 2 * table_->frameWidth() + table_->verticalScrollBar()->sizeHint().width();
  for (int c = 0; c < table_->columnCount(); ++c) width += table_->columnWidth(c);
  const QMargins margins = layout->contentsMargins();
  width += margins.left() + margins.right();
  const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
  const int most = screen ? screen->availableGeometry().width() * 9 / 10 : 1200;
  resize(std::clamp(width, 640, std::max(640, most)), 360);
}
