// Shows the UID QR code window alone, for pictures of it:
//   show_qr_window TEXT
#include <QApplication>

#include "core/language_table.h"
#include "platform/fake_prompt.h"
#include "qr/ui/qrcode_dlg.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) return 2;
  LanguageTable texts;
  texts.Load();
  FakePrompt prompt;
  CQrcodeDlg dlg(texts, prompt);
  if (!dlg.SetUidText(argv[1])) return 2;
  return dlg.exec();
}
