/*
 * Shows a table whose progress cells are painted as bars by a delegate. A progress cell holds all
 * that the drawing needs: text such as "42%" gives the bar's length, and two user roles hold the
 * state and the word shown after the number. SetText and SetState write these into the cell, Qt
 * announces the change, and the delegate's paint reads them back at the next repaint.
 * InsertRowAtTop has to fill a row first, because the setters skip a cell that has no item.
 */
#include "upgrade/ui/process_list.h"

#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>

namespace {

constexpr int kStateWordRole = Qt::UserRole + 2;

// Leading decimal digits of a cell's text; 0 for none.
int LeadingNumber(const QString& text) {
  int p = 0;
  for (const QChar c : text) {
    // The cap is tested before the multiplication, so p reaches at most 100000 * 10 + 9 = 1000009
    // and a long run of digits cannot overflow int. In "42%" the % ends the loop with p at 42.
    if (!c.isDigit() || p > 100000) break;
    p = p * 10 + c.digitValue();
  }
  return p;
}

class ProgressDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const bool selected = option.state & QStyle::State_Selected;
    const QPalette& pal = option.palette;
    const QColor back = selected ? pal.color(QPalette::Highlight) : pal.color(QPalette::Base);
    const QColor fore = selected ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::WindowText);
    const QRect r = option.rect.adjusted(0, 0, -1, -1);
    const int p = std::min(LeadingNumber(index.data(Qt::DisplayRole).toString()), 100);
    // A cell whose state was not set yet gives an invalid QVariant, which toInt turns into 0, that
    // is RowState::None and the plain bar colour.
    const auto state = static_cast<RowState>(index.data(CProcessList::kRowStateRole).toInt());
    const QColor colour = CProcessList::StateColour(state);
    painter->save();
    painter->fillRect(option.rect, back);
    if (state == RowState::Failed) {
      // A transfer that failed before its first byte has no bar: its cell is tinted
      // and framed in the bar's red instead, so it never looks merely idle.
      QColor tint = colour;
      tint.setAlpha(56);
      painter->fillRect(option.rect, tint);
      painter->setPen(colour);
    } else {
      painter->setPen(fore);
    }
    // drawRect paints one pixel beyond r's width and height, hence the shrunken r; the fill below
    // starts one pixel in and stays inside the frame. For a cell 450 wide, r is 449, a full bar
    // 448, and at 50 % it is 224.
    painter->drawRect(r);
    painter->fillRect(QRect(r.left() + 1, r.top() + 1, p * (r.width() - 1) / 100, r.height() - 1), colour);
    painter->setPen(fore);
    QString text = QString::asprintf("%d%%", p);
    const QString word = index.data(kStateWordRole).toString();
    if (!word.isEmpty()) text += QLatin1Char(' ') + word;
    painter->drawText(option.rect, Qt::AlignCenter | Qt::TextSingleLine, text);
    painter->restore();
  }
};

}  // namespace

CProcessList::CProcessList(QWidget* parent) : QTableWidget(parent) {
  setColumnCount(4);
  setShowGrid(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  verticalHeader()->hide();
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setStretchLastSection(false);
  horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
  // The view does not take ownership of a delegate, so the table is made its parent and deletes
  // it.
  setItemDelegateForColumn(kProgressColumn, new ProgressDelegate(this));
}

void CProcessList::InsertRowAtTop(const QString& key, const QString& currentVersion) {
  insertRow(0);
  for (int c = 0; c < columnCount(); ++c) {
    // Every column gets an item, the empty ones too, since SetText and SetState write only into an
    // existing item.
    auto* item = new QTableWidgetItem(c == 0 ? key : c == 1 ? currentVersion : QString());
    item->setTextAlignment(Qt::AlignCenter);
    if (c == 0) {
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      item->setCheckState(Qt::Checked);
    }
    setItem(0, c, item);
  }
}

QString CProcessList::Text(int row, int column) const {
  const QTableWidgetItem* it = item(row, column);
  return it ? it->text() : QString();
}

void CProcessList::SetText(int row, int column, const QString& text) {
  if (QTableWidgetItem* it = item(row, column)) it->setText(text);
}

bool CProcessList::IsTicked(int row) const {
  const QTableWidgetItem* it = item(row, 0);
  return it && it->checkState() == Qt::Checked;
}

void CProcessList::SetTicked(int row, bool ticked) {
  if (QTableWidgetItem* it = item(row, 0)) it->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
}

void CProcessList::SetState(int row, RowState state, const QString& word, const QString& detail) {
  QTableWidgetItem* it = item(row, kProgressColumn);
  if (!it) return;
  it->setData(kRowStateRole, static_cast<int>(state));
  it->setData(kStateWordRole, word);
  it->setToolTip(detail);
}

RowState CProcessList::State(int row) const {
  const QTableWidgetItem* it = item(row, kProgressColumn);
  return it ? static_cast<RowState>(it->data(kRowStateRole).toInt()) : RowState::None;
}

QColor CProcessList::StateColour(RowState state) {
  switch (state) {
    case RowState::Completed: return QColor(76, 175, 80);
    case RowState::Failed: return QColor(229, 57, 53);
    case RowState::Cancelled: return QColor(160, 160, 160);
    default: return QColor(kBarColour);
  }
}
