#pragma once
// A report-style list: rows of text cells under headings, grid lines, optional
// check boxes tied to the selection, per-row colours and child controls placed
// over cells. Both lists of the main window use it.
#include <QHash>
#include <QPointer>
#include <QTableWidget>
#include <map>
#include <utility>
#include <vector>

#include "devicelist/device_columns.h"

struct TEXT_BK {
  QRgb text;  // text colour
  QRgb bk;    // background colour
};

class CLineColorListCtrl : public QTableWidget {
  Q_OBJECT

 public:
  explicit CLineColorListCtrl(QWidget* parent = nullptr);
  ~CLineColorListCtrl() override;

  // Check boxes in column 0 that mirror the selection: ticking a row selects it
  // (keeping the others), selecting a row ticks it.
  void SetAutoCheckSelect(bool on);
  bool AutoCheckSelect() const { return checkSelect_; }

  void InsertColumn(int column, const QString& heading, ColumnAlign align, int width);
  // Appends a row with `text` in column 0; returns its index.
  int AppendItem(const QString& text);
  void SetItemText(int row, int column, const QString& text);
  // A cell that shows `shown` and holds `data`: a device's text as it came, shown with
  // its hidden characters spelled out (platform/visible_text.h).
  void SetItemText(int row, int column, const QString& shown, const QString& data);
  QString GetItemText(int row, int column) const;  // what the cell shows; empty for a cell that does not exist
  QString GetItemData(int row, int column) const;  // what it holds: its data, else its text
  int GetItemCount() const { return rowCount(); }
  void DeleteItem(int row);

  // Selected rows in ascending order.
  std::vector<int> SelectedRows() const;
  void SetRowSelected(int row, bool selected);
  bool IsRowChecked(int row) const;
  // The row that holds the keyboard focus, or -1.
  int FocusedRow() const;

  // Row colours: rows without an entry draw in the default colours.
  void SetRowColor(quint32 row, QRgb text, QRgb bk);
  void RemoveRowColor(quint32 row);
  const QHash<quint32, TEXT_BK>& RowColors() const { return rowColors_; }

  // Places `control` over cell (row, column); the list owns it from then on.
  void SetCellControl(int row, int column, QWidget* control);
  QWidget* CellControl(int row, int column) const;
  // Destroys every cell control and deletes all rows.
  void Clear();

 signals:
  // A left click in the list: the row hit, or -1 on empty space. A double click gives
  // one click (its first) and one double click.
  void ItemClicked(int row);
  void ItemDoubleClicked(int row);
  // A row became selected, or gained the focus while selected.
  void ItemSelected(int row);

 protected:
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index, const QEvent* event) const override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void updateGeometries() override;

 private:
  void OnSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
  void OnCurrentChanged(const QModelIndex& current);
  int RowHit(const QPoint& pos) const;
  bool OnCheckIndicator(const QModelIndex& index, const QPoint& pos) const;
  void PlaceCellControls();
  QTableWidgetItem* NewItem(int column, const QString& text) const;

  bool checkSelect_ = false;
  bool endsDoubleClick_ = false;
  std::vector<ColumnAlign> aligns_;
  QHash<quint32, TEXT_BK> rowColors_;
  std::map<std::pair<int, int>, QPointer<QWidget>> cellControls_;
};
