#pragma once
// The upgrade window's list: four centred columns, a check box per row, and column 3
// drawn as a progress bar with the percentage over it. The bar also tells how the
// transfer ended, so a failed device at 100 % does not look like a finished one.
#include <QTableWidget>

// How a row's transfer stands, kept in column 3 under kRowStateRole.
enum class RowState { None = 0, Running, Completed, Failed, Cancelled };

class CProcessList : public QTableWidget {
  Q_OBJECT

 public:
  static constexpr int kProgressColumn = 3;
  static constexpr int kRowStateRole = Qt::UserRole + 1;
  static constexpr QRgb kBarColour = qRgb(86, 149, 225);

  explicit CProcessList(QWidget* parent = nullptr);

  // Inserts a row at the top with `key` in column 0, ticked.
  void InsertRowAtTop(const QString& key, const QString& currentVersion);
  QString Text(int row, int column) const;
  void SetText(int row, int column, const QString& text);
  bool IsTicked(int row) const;
  void SetTicked(int row, bool ticked);
  // The ending's word after the percentage ("100% 失败") and the bar's colour.
  void SetState(int row, RowState state, const QString& word, const QString& detail);
  RowState State(int row) const;

  // The bar colour of each state; running (and none) is the plain bar colour.
  static QColor StateColour(RowState state);
};
