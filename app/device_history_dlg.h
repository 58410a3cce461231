#pragma once
// What the ledger holds of one device: every change made to it, newest first, with
// how it ended. Read-only; the rows are read before the window opens.
#include <QDialog>
#include <vector>

#include "core/language_table.h"
#include "ledger/ledger.h"

class QTableWidget;

class CDeviceHistoryDlg : public QDialog {
  Q_OBJECT

 public:
  // `error` is not empty when the ledger could not be read.
  CDeviceHistoryDlg(const LanguageTable& texts, const QString& mac, const std::vector<ledger::Entry>& entries,
                    const QString& error, QWidget* parent = nullptr);
  QTableWidget* Table() const { return table_; }

 private:
  QTableWidget* table_ = nullptr;
};
