#include "app/probe_dialogs.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QVBoxLayout>
#include <cstring>

#include "core/text_ids.h"
#include "platform/codepage.h"
#include "platform/visible_text.h"

namespace {

QLabel* ProblemLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QStringLiteral("problem"));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("color: #b00020"));
  label->hide();
  return label;
}

QLabel* NoteLabel(const std::wstring& text, QWidget* parent) {
  auto* label = new QLabel(QString::fromStdWString(text), parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

// QDialog::accept is virtual, so connecting to it still runs the override of the dialog passed in.
QDialogButtonBox* Buttons(QDialog* dlg) {
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dlg);
  QObject::connect(box, &QDialogButtonBox::accepted, dlg, &QDialog::accept);
  QObject::connect(box, &QDialogButtonBox::rejected, dlg, &QDialog::reject);
  return box;
}

void Show(QLabel* label, const std::wstring& text) {
  label->setText(QString::fromStdWString(text));
  label->show();
}

}  // namespace

// The search resumes after each inserted value, so a "%s" inside a value is left alone: "%s: %s"
// with "a%s" and "b" gives "a%s: b". Values beyond the last placeholder are dropped, and
// placeholders beyond the last value stay.
std::wstring FillTexts(std::wstring text, std::initializer_list<std::wstring> values) {
  std::size_t from = 0;
  for (const std::wstring& v : values) {
    const std::size_t at = text.find(L"%s", from);
    if (at == std::wstring::npos) break;
    text.replace(at, 2, v);
    from = at + v.size();
  }
  return text;
}

std::wstring ProbeProblemText(const LanguageTable& texts, const ProbeListError& e) {
  if (!e) return {};
  const int index = static_cast<int>(e.problem) - static_cast<int>(ProbeListProblem::Malformed);
  const bool file = e.problem == ProbeListProblem::FileTooLarge || e.problem == ProbeListProblem::Unreadable;
  const std::wstring target = FromCodePage(file ? VisibleUtf8(e.text) : ShownTargetText(e.text));
  std::wstring what = texts.String(e.problem == ProbeListProblem::Loopback ? text_ids::kProbeLoopback
                                                                           : text_ids::kProbeProblems[index]);
  what = e.problem == ProbeListProblem::Unreadable ? FillTexts(what, {target, FromCodePage(std::strerror(e.error))})
                                                   : FillTexts(what, {target});
  if (e.line <= 0) return what;
  std::wstring line = texts.String(text_ids::kProbeLinePrefix);
  const std::size_t at = line.find(L"%d");
  if (at != std::wstring::npos) line.replace(at, 2, std::to_wstring(e.line));
  return FillTexts(line, {what});
}

CAddAddressDlg::CAddAddressDlg(const LanguageTable& texts, QWidget* parent) : QDialog(parent), texts_(texts) {
  setWindowTitle(QString::fromStdWString(texts_.String(text_ids::kAddByAddressCaption)));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(NoteLabel(texts_.String(text_ids::kAddByAddressNote), this));
  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("address"));
  field_->setMaxLength(64);
  field_->setPlaceholderText(QStringLiteral("10.0.5.7"));
  layout->addWidget(field_);
  problem_ = ProblemLabel(this);
  // Room for two lines of a problem, so that saying one does not squeeze the dialog.
  problem_->setMinimumHeight(2 * problem_->fontMetrics().lineSpacing() + 4);
  // Shown though still empty, because a layout gives no room to a hidden widget.
  problem_->show();
  layout->addWidget(problem_);
  layout->addWidget(Buttons(this));
  setMinimumWidth(440);
  resize(440, sizeHint().height());
}

void CAddAddressDlg::accept() {
  const std::string typed = field_->text().trimmed().toStdString();
  AddressSpan span;
  ProbeListError e = ParseProbeTarget(typed, span);
  // The span is looked at only after a parse without error; ends that differ mean more than one
  // address, which this dialog refuses.
  if (!e && span.first != span.last) {
    Show(problem_, FillTexts(texts_.String(text_ids::kAddByAddressNotOne), {FromCodePage(typed)}));
    return;
  }
  if (e) {
    Show(problem_, ProbeProblemText(texts_, e));
    return;
  }
  address_ = AddressText(span.first);
  QDialog::accept();
}

CProbeListDlg::CProbeListDlg(const LanguageTable& texts, const QString& text, QWidget* parent)
    : QDialog(parent), texts_(texts) {
  setWindowTitle(QString::fromStdWString(texts_.String(text_ids::kProbeListCaption)));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(NoteLabel(texts_.String(text_ids::kProbeListNote), this));
  editor_ = new QPlainTextEdit(this);
  editor_->setObjectName(QStringLiteral("targets"));
  editor_->setPlainText(text);
  editor_->setLineWrapMode(QPlainTextEdit::NoWrap);
  layout->addWidget(editor_);
  problem_ = ProblemLabel(this);
  layout->addWidget(problem_);
  layout->addWidget(Buttons(this));
  resize(480, 360);
}

QString CProbeListDlg::Text() const { return editor_->toPlainText(); }

void CProbeListDlg::accept() {
  ProbeList list;
  const QByteArray text = editor_->toPlainText().toUtf8();
  // The limit counts UTF-8 bytes, not characters: an "é" in a comment counts as two.
  if (static_cast<std::size_t>(text.size()) > kMaxProbeFileBytes) {
    ProbeListError e;
    e.problem = ProbeListProblem::FileTooLarge;
    Show(problem_, ProbeProblemText(texts_, e));
    return;
  }
  // Parsing fills a local list, so a refused text leaves list_ as it was.
  if (ProbeListError e = list.AddText(text.toStdString())) {
    Show(problem_, ProbeProblemText(texts_, e));
    // The cursor goes to the line that is wrong.
    if (e.line > 0) {
      QTextCursor at(editor_->document()->findBlockByNumber(e.line - 1));
      editor_->setTextCursor(at);
    }
    return;
  }
  list_ = std::move(list);
  QDialog::accept();
}
