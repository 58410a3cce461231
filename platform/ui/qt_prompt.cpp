/*
 * Implements the prompts with modal Qt dialogs, each call returning once the user has answered.
 * Message boxes share ShowBox; the file dialogs convert their filter with QtFileFilterFromDesktop
 * and write the caller's path only after a choice. LoadToolkitTranslation is separate: it loads
 * Qt's own texts for a language identifier.
 */
#include "platform/ui/qt_prompt.h"

#include <QApplication>
#include <QFileDialog>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QTranslator>

#include "platform/file_filter.h"
#include "platform/language_id.h"

namespace {

QString Q(const std::wstring& s) { return QString::fromStdWString(s); }

// The initial name or folder of a dialog; wildcard names such as "*.*" only set a filter.
QString InitialPath(const std::wstring& path) {
  const QString p = Q(path);
  return p.contains(QLatin1Char('*')) ? QString() : p;
}

// Texts come from language files and carry file names: shown as they are, never as
// markup (a name such as "<b>x" would otherwise render).
QMessageBox::StandardButton ShowBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                                    QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, title, text, buttons, parent);
  box.setTextFormat(Qt::PlainText);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

void QtPrompt::Warn(const std::wstring& text) {
  ShowBox(QApplication::activeWindow(), QMessageBox::Warning, appName_, Q(text), QMessageBox::Ok);
}

bool QtPrompt::Ask(const std::wstring& text) {
  // Any result other than Yes counts as a refusal.
  return ShowBox(QApplication::activeWindow(), QMessageBox::Question, appName_, Q(text),
                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void QtPrompt::Error(const std::wstring& text, const std::wstring& caption) {
  ShowBox(nullptr, QMessageBox::Critical, caption.empty() ? appName_ : Q(caption), Q(text), QMessageBox::Ok);
}

bool QtPrompt::OpenFile(const std::wstring& filter, std::wstring& path) {
  const QString chosen = QFileDialog::getOpenFileName(QApplication::activeWindow(), QString(), InitialPath(path),
                                                      Q(QtFileFilterFromDesktop(filter)));
  if (chosen.isEmpty()) return false;
  // Reached only with a choice made, so a cancel leaves the caller's initial path untouched.
  path = chosen.toStdWString();
  return true;
}

bool QtPrompt::SaveFile(const std::wstring& filter, const std::wstring& defaultExt, std::wstring& path) {
  QFileDialog dialog(QApplication::activeWindow(), QString(), InitialPath(path), Q(QtFileFilterFromDesktop(filter)));
  // Save mode lets the user type a new name and makes Qt ask before an existing file is chosen; it
  // and the suffix must be set before exec.
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setDefaultSuffix(Q(defaultExt));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  const QString chosen = dialog.selectedFiles().first();
  if (chosen.isEmpty()) return false;
  path = chosen.toStdWString();
  return true;
}

bool LoadToolkitTranslation(QTranslator& translator, const std::wstring& languageId) {
  const std::string locale = LocaleNameForLanguageId(languageId);
  // An unknown identifier stops here, before QLocale could turn an empty name into some other
  // locale. For "0804" the search is for qtbase_zh_CN in Qt's translations folder. The translator
  // is only loaded; installing it is left to the caller.
  return !locale.empty() && translator.load(QLocale(QString::fromStdString(locale)), QStringLiteral("qtbase"),
                                            QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}
