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
  // `error` is not empty when the ledger could not be read; `source` says whether the
  // rows are the whole factory's or, from a spool, this station's only.
  CDeviceHistoryDlg(const LanguageTable& texts, const QString& mac, const std::vector<ledger::Entry>& entries,
                    const QString& error, ledger::Source source = ledger::Source::File, QWidget* parent = nullptr);
  QTableWidget* Table() const { return table_; }
  // What shows above the rows: why the ledger could not be read, or that they are this
  // station's only; empty otherwise.
  QString Note() const { return note_; }

 private:
  QTableWidget* table_ = nullptr;
  QString note_;
};
