#include "devicelist/ui/line_color_list_ctrl.h"

#include <QHeaderView>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <algorithm>

namespace {

Qt::Alignment ToQt(ColumnAlign a) {
  switch (a) {
    case ColumnAlign::Left: return Qt::AlignLeft | Qt::AlignVCenter;
    case ColumnAlign::Centre: return Qt::AlignHCenter | Qt::AlignVCenter;
    case ColumnAlign::Right: return Qt::AlignRight | Qt::AlignVCenter;
  }
  return Qt::AlignLeft | Qt::AlignVCenter;
}

// Draws a row in its own colours when the list holds an entry for it.
class RowColorDelegate : public QStyledItemDelegate {
 public:
  // The list becomes the QObject parent and so deletes the delegate; the const_cast is there
  // because a parent must be non-const.
  explicit RowColorDelegate(const CLineColorListCtrl* list)
      : QStyledItemDelegate(const_cast<CLineColorListCtrl*>(list)), list_(list) {}

  // Gives OnCheckIndicator the protected initStyleOption, so hit testing works from the same
  // options as painting.
  void Prepare(QStyleOptionViewItem* option, const QModelIndex& index) const { initStyleOption(option, index); }

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    option->state &= ~QStyle::State_HasFocus;  // the list frames the whole row instead
    const auto it = list_->RowColors().constFind(static_cast<quint32>(index.row()));
    if (it == list_->RowColors().constEnd()) return;
    option->palette.setColor(QPalette::Text, QColor::fromRgb(it->text));
    option->backgroundBrush = QColor::fromRgb(it->bk);
  }

 private:
  const CLineColorListCtrl* list_;
};

}  // namespace

CLineColorListCtrl::CLineColorListCtrl(QWidget* parent) : QTableWidget(parent) {
  // OnCheckIndicator casts the item delegate to this type without a check, so another delegate
  // must not be installed.
  setItemDelegate(new RowColorDelegate(this));
  setShowGrid(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setWordWrap(false);
  setCornerButtonEnabled(false);
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setStretchLastSection(false);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  // Lets a column shrink to nothing; paintEvent leaves such columns out of the row frame.
  horizontalHeader()->setMinimumSectionSize(0);
  // These connections belong to the selection model present now; one installed later would not
  // drive ticks or ItemSelected.
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, &CLineColorListCtrl::OnSelectionChanged);
  connect(selectionModel(), &QItemSelectionModel::currentChanged, this, &CLineColorListCtrl::OnCurrentChanged);
  connect(horizontalHeader(), &QHeaderView::sectionResized, this, &CLineColorListCtrl::PlaceCellControls);
  connect(horizontalHeader(), &QHeaderView::sectionMoved, this, &CLineColorListCtrl::PlaceCellControls);
}

CLineColorListCtrl::~CLineColorListCtrl() = default;

void CLineColorListCtrl::SetAutoCheckSelect(bool on) {
  checkSelect_ = on;
  // Brings existing rows into line. Turning the mode off clears the role altogether, because an
  // Unchecked state would still draw an empty box.
  for (int r = 0; r < rowCount(); ++r)
    if (QTableWidgetItem* it = item(r, 0))
      on ? it->setCheckState(selectionModel()->isRowSelected(r, QModelIndex()) ? Qt::Checked : Qt::Unchecked)
         : it->setData(Qt::CheckStateRole, QVariant());
}

void CLineColorListCtrl::InsertColumn(int column, const QString& heading, ColumnAlign align, int width) {
  insertColumn(column);
  // Keeps aligns_ parallel to the columns, so aligns_[c] describes column c; the clamp keeps the
  // insert position within the vector.
  aligns_.insert(aligns_.begin() + std::min<std::size_t>(column, aligns_.size()), align);
  auto* head = new QTableWidgetItem(heading);
  head->setTextAlignment(ToQt(align));
  setHorizontalHeaderItem(column, head);
  horizontalHeader()->resizeSection(column, width);
}

namespace {

// A cell that keeps its column's alignment in itself rather than as one more value of
// the item's list of roles: 8192 devices have 114,688 cells, and each value costs some
// 40 bytes and the list's growth.
class AlignedItem : public QTableWidgetItem {
 public:
  AlignedItem(const QString& text, Qt::Alignment align) : QTableWidgetItem(text), align_(align) {}
  QVariant data(int role) const override {
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(static_cast<int>(align_));
    return QTableWidgetItem::data(role);
  }
  QTableWidgetItem* clone() const override { return new AlignedItem(*this); }

 private:
  Qt::Alignment align_;
};

// Sets `role` only when it changes something: an absent value set to nothing would
// still take its place in the item.
void SetRole(QTableWidgetItem* it, int role, const QVariant& value) {
  if (value.isValid() || it->data(role).isValid()) it->setData(role, value);
}

}  // namespace

QTableWidgetItem* CLineColorListCtrl::NewItem(int column, const QString& text) const {
  const bool known = column >= 0 && static_cast<std::size_t>(column) < aligns_.size();
  auto* it = new AlignedItem(text, known ? ToQt(aligns_[column]) : ToQt(ColumnAlign::Left));
  // Ticks follow the selection, never a click of their own; cells are not edited.
  it->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  return it;
}

int CLineColorListCtrl::AppendItem(const QString& text) {
  const int row = rowCount();
  insertRow(row);
  QTableWidgetItem* first = NewItem(0, text);
  // Setting any state is what makes the box appear; a row just appended is not selected, so it
  // starts unticked.
  if (checkSelect_) first->setCheckState(Qt::Unchecked);
  setItem(row, 0, first);
  return row;
}

void CLineColorListCtrl::SetItemText(int row, int column, const QString& text) {
  if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount()) return;
  // Cells are created on their first write, since AppendItem fills column 0 alone.
  if (QTableWidgetItem* it = item(row, column)) it->setText(text);
  else setItem(row, column, NewItem(column, text));
}

void CLineColorListCtrl::SetItemText(int row, int column, const QString& shown, const QString& data) {
  SetItemText(row, column, shown);
  if (QTableWidgetItem* it = item(row, column)) {
    SetRole(it, Qt::UserRole, shown == data ? QVariant() : QVariant(data));
    // A spelled-out text is often longer than its column: the whole of it on hover.
    SetRole(it, Qt::ToolTipRole, shown == data ? QVariant() : QVariant(shown));
  }
}

QString CLineColorListCtrl::GetItemText(int row, int column) const {
  const QTableWidgetItem* it = item(row, column);
  return it ? it->text() : QString();
}

QString CLineColorListCtrl::GetItemData(int row, int column) const {
  const QTableWidgetItem* it = item(row, column);
  if (!it) return QString();
  const QVariant data = it->data(Qt::UserRole);
  // Tests validity and not emptiness: an empty held text is still returned as empty when the cell
  // shows something else.
  return data.isValid() ? data.toString() : it->text();
}

void CLineColorListCtrl::DeleteItem(int row) {
  if (row >= 0 && row < rowCount()) removeRow(row);
}

std::vector<int> CLineColorListCtrl::SelectedRows() const {
  std::vector<int> rows;
  // selectedRows reports fully selected rows in no promised order, hence the sort.
  for (const QModelIndex& i : selectionModel()->selectedRows()) rows.push_back(i.row());
  std::sort(rows.begin(), rows.end());
  return rows;
}

void CLineColorListCtrl::SetRowSelected(int row, bool selected) {
  if (row < 0 || row >= rowCount()) return;
  // Going through the selection model makes OnSelectionChanged update the tick. There is no Clear
  // flag, so other rows keep their state.
  selectionModel()->select(
      model()->index(row, 0),
      (selected ? QItemSelectionModel::Select : QItemSelectionModel::Deselect) | QItemSelectionModel::Rows);
}

bool CLineColorListCtrl::IsRowChecked(int row) const {
  const QTableWidgetItem* it = item(row, 0);
  return it != nullptr && it->checkState() == Qt::Checked;
}

int CLineColorListCtrl::FocusedRow() const {
  // The current row is separate from the selection and may itself be unselected.
  const QModelIndex i = currentIndex();
  return i.isValid() ? i.row() : -1;
}

void CLineColorListCtrl::SetRowColor(quint32 row, QRgb text, QRgb bk) {
  rowColors_.insert(row, TEXT_BK{text, bk});
  // Colours are not model data, so no model signal would trigger this repaint.
  viewport()->update();
}

void CLineColorListCtrl::RemoveRowColor(quint32 row) {
  rowColors_.remove(row);
  viewport()->update();
}

void CLineColorListCtrl::SetCellControl(int row, int column, QWidget* control) {
  auto& slot = cellControls_[{row, column}];
  // Passing the control already in place must not delete it. The QPointer is null for a new cell
  // or when the widget was destroyed elsewhere.
  if (slot && slot != control) delete slot.data();
  slot = control;
  // visualRect gives viewport coordinates, so the viewport must be the parent. setParent hides the
  // widget, which is why show follows. `control` must not be null.
  control->setParent(viewport());
  control->show();
  PlaceCellControls();
}

QWidget* CLineColorListCtrl::CellControl(int row, int column) const {
  const auto it = cellControls_.find({row, column});
  return it == cellControls_.end() ? nullptr : it->second.data();
}

void CLineColorListCtrl::Clear() {
  for (auto& [cell, control] : cellControls_) delete control.data();
  cellControls_.clear();
  // Removes the rows but keeps the columns and their headings.
  setRowCount(0);
}

void CLineColorListCtrl::OnSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
  std::vector<int> newly;
  for (const QItemSelectionRange& r : selected)
    for (int row = r.top(); row <= r.bottom(); ++row) newly.push_back(row);
  std::sort(newly.begin(), newly.end());
  newly.erase(std::unique(newly.begin(), newly.end()), newly.end());
  // When a click moves the selection from row 2 to row 5, `newly` is {5} and `touched` is {5, 2}:
  // 5 is ticked, 2 is unticked, then ItemSelected(5) goes out. Each tick is read back from the
  // model, as a range may cover part of a row.
  if (checkSelect_) {
    std::vector<int> touched = newly;
    for (const QItemSelectionRange& r : deselected)
      for (int row = r.top(); row <= r.bottom(); ++row) touched.push_back(row);
    for (int row : touched)
      if (QTableWidgetItem* it = item(row, 0))
        it->setCheckState(selectionModel()->isRowSelected(row, QModelIndex()) ? Qt::Checked : Qt::Unchecked);
  }
  // Emitted after the ticks are set, so handlers see them up to date. The selection is tested
  // again because a handler for an earlier row may have changed it.
  for (int row : newly)
    if (selectionModel()->isRowSelected(row, QModelIndex())) emit ItemSelected(row);
}

bool CLineColorListCtrl::OnCheckIndicator(const QModelIndex& index, const QPoint& pos) const {
  if (!checkSelect_ || !index.isValid() || index.column() != 0) return false;
  QStyleOptionViewItem opt;
  initViewItemOption(&opt);
  opt.rect = visualRect(index);
  // Fills in the check box feature and state, without which the style could not place the
  // indicator as it is drawn.
  static_cast<RowColorDelegate*>(itemDelegate())->Prepare(&opt, index);
  return style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, this).contains(pos);
}

QItemSelectionModel::SelectionFlags CLineColorListCtrl::selectionCommand(const QModelIndex& index,
                                                                         const QEvent* event) const {
  // The event is null when the selection is changed from code; the base class decides then.
  if (checkSelect_ && event != nullptr) {
    // A click on a tick box, or the space bar, toggles that row alone.
    if (event->type() == QEvent::MouseButtonPress) {
      const auto* me = static_cast<const QMouseEvent*>(event);
      if (me->button() == Qt::LeftButton && OnCheckIndicator(index, me->position().toPoint()))
        return QItemSelectionModel::Toggle | QItemSelectionModel::Rows;
    } else if (event->type() == QEvent::KeyPress && static_cast<const QKeyEvent*>(event)->key() == Qt::Key_Space) {
      return QItemSelectionModel::Toggle | QItemSelectionModel::Rows;
    }
  }
  return QTableWidget::selectionCommand(index, event);
}

int CLineColorListCtrl::RowHit(const QPoint& pos) const {
  // Beside the last column there is no item, whatever the height.
  const QModelIndex i = indexAt(pos);
  return i.isValid() ? i.row() : -1;
}

void CLineColorListCtrl::mousePressEvent(QMouseEvent* event) {
  // Qt sends a double click as press, release, double click, release, with no second press. A
  // press therefore starts a new click, and clearing the flag keeps a leftover from swallowing it.
  if (event->button() == Qt::LeftButton) endsDoubleClick_ = false;
  QTableWidget::mousePressEvent(event);
}

void CLineColorListCtrl::mouseReleaseEvent(QMouseEvent* event) {
  // Runs first, so that any selection change it makes is in place when ItemClicked goes out.
  QTableWidget::mouseReleaseEvent(event);
  if (event->button() != Qt::LeftButton) return;
  // The release that ends a double click is not a click of its own.
  if (endsDoubleClick_) {
    endsDoubleClick_ = false;
    return;
  }
  emit ItemClicked(RowHit(event->position().toPoint()));
}

void CLineColorListCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
  QTableWidget::mouseDoubleClickEvent(event);
  if (event->button() != Qt::LeftButton) return;
  endsDoubleClick_ = true;
  emit ItemDoubleClicked(RowHit(event->position().toPoint()));
}

// Also runs when the focus moves between columns of one row, so ItemSelected can repeat for the
// same row and handlers must accept that.
void CLineColorListCtrl::OnCurrentChanged(const QModelIndex& current) {
  viewport()->update();  // the row frame moves with the focus
  // Focus that lands on a selected row makes it the current item too, as a click on an
  // already selected row does.
  if (current.isValid() && selectionModel()->isRowSelected(current.row(), QModelIndex()))
    emit ItemSelected(current.row());
}

void CLineColorListCtrl::paintEvent(QPaintEvent* event) {
  // The cells are painted first, or they would cover the frame.
  QTableWidget::paintEvent(event);
  // One focus frame around the whole focused row, shown also while a button has the
  // keyboard: the one-device operations act on that row.
  const int row = FocusedRow();
  if (row < 0 || columnCount() == 0) return;
  QRect frame;
  for (int c = 0; c < columnCount(); ++c)
    if (!isColumnHidden(c) && columnWidth(c) > 0) frame |= visualRect(model()->index(row, c));
  // With every column hidden or of zero width there is nothing to frame.
  if (!frame.isValid()) return;
  QPainter painter(viewport());
  painter.setPen(QPen(palette().color(QPalette::Text), 1, Qt::DotLine));
  painter.setBrush(Qt::NoBrush);
  // A one-pixel pen draws one pixel beyond the rectangle's width and height, so a 100 by 20 row is
  // drawn as 99 by 19 to stay inside its cells.
  painter.drawRect(frame.adjusted(0, 0, -1, -1));
}

bool CLineColorListCtrl::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    // The full text of a cell that its column is too narrow to show.
    auto* help = static_cast<QHelpEvent*>(event);
    const QModelIndex i = indexAt(help->pos());
    const QString text = i.isValid() ? i.data(Qt::DisplayRole).toString() : QString();
    const QRect cell = visualRect(i);
    // Takes the text margin off both sides and, in column 0 with ticks, the box and a gap. With a
    // 100-pixel cell, a style margin of 2 and a 13-pixel box, the room is 100 - 6 - 17 = 77
    // pixels.
    const int room = cell.width() - 2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1) -
                     (i.column() == 0 && checkSelect_ ? style()->pixelMetric(QStyle::PM_IndicatorWidth) + 4 : 0);
    if (!text.isEmpty() && fontMetrics().horizontalAdvance(text) > room)
      QToolTip::showText(help->globalPos(), text, viewport(), cell);
    else QToolTip::hideText();
    return true;
  }
  return QTableWidget::viewportEvent(event);
}

void CLineColorListCtrl::scrollContentsBy(int dx, int dy) {
  // The base call must come first, so that visualRect gives the positions after the scroll.
  QTableWidget::scrollContentsBy(dx, dy);
  PlaceCellControls();
}

void CLineColorListCtrl::updateGeometries() {
  QTableWidget::updateGeometries();
  PlaceCellControls();
}

// Controls belong to a row and column number, not to an item. One whose cell is gone is hidden
// rather than destroyed, and shows again once such a cell exists.
void CLineColorListCtrl::PlaceCellControls() {
  for (auto& [cell, control] : cellControls_) {
    // The widget was destroyed elsewhere; its entry stays until the cell is set again or the list
    // is cleared.
    if (!control) continue;
    const QModelIndex i = model()->index(cell.first, cell.second);
    if (!i.isValid()) {
      control->hide();
      continue;
    }
    control->setGeometry(visualRect(i));
    control->show();
    control->update();
  }
}
