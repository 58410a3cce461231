#pragma once
// The window's two ways to reach devices the broadcast does not: one device by its
// address, and the list of addresses probed every cycle. Both read what is typed with
// the parser sorbeckctl uses (discovery/probe_list.h) and say a bad entry in the
// dialog itself, which stays open until it is right or cancelled.
#include <QDialog>
#include <initializer_list>
#include <string>

#include "core/language_table.h"
#include "discovery/probe_list.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;

// Each "%s" of `text` in turn by the next value; the text is never used as a format.
std::wstring FillTexts(std::wstring text, std::initializer_list<std::wstring> values);

// A problem with a target in the window's language, with its line number when it has one.
std::wstring ProbeProblemText(const LanguageTable& texts, const ProbeListError& error);

class CAddAddressDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CAddAddressDlg(const LanguageTable& texts, QWidget* parent = nullptr);
  // The canonical address once accepted.
  const std::string& Address() const { return address_; }
  QLineEdit* Field() const { return field_; }
  QLabel* Problem() const { return problem_; }

 public slots:
  void accept() override;

 private:
  const LanguageTable& texts_;
  QLineEdit* field_ = nullptr;
  QLabel* problem_ = nullptr;
  std::string address_;
};

class CProbeListDlg : public QDialog {
  Q_OBJECT

 public:
  CProbeListDlg(const LanguageTable& texts, const QString& text, QWidget* parent = nullptr);
  // Once accepted: the text as typed (saved as it is, comments and all) and its list.
  QString Text() const;
  const ProbeList& List() const { return list_; }
  QPlainTextEdit* Editor() const { return editor_; }
  QLabel* Problem() const { return problem_; }

 public slots:
  void accept() override;

 private:
  const LanguageTable& texts_;
  QPlainTextEdit* editor_ = nullptr;
  QLabel* problem_ = nullptr;
  ProbeList list_;
};
