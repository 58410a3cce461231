#pragma once
// The Prompt of the running program: Qt message boxes and file dialogs, from the
// window thread only. No worker asks for a box: workers hand what the operator must
// see to the window (core/ui/window_thread.h), so none waits on a window that may be
// waiting for it.
#include <QString>
#include <string>

class QTranslator;

#include "platform/prompt.h"

class QtPrompt : public Prompt {
 public:
  explicit QtPrompt(QString appName) : appName_(std::move(appName)) {}

  void Warn(const std::wstring& text) override;
  bool Ask(const std::wstring& text) override;
  void Error(const std::wstring& text, const std::wstring& caption) override;
  bool OpenFile(const std::wstring& filter, std::wstring& path) override;
  bool SaveFile(const std::wstring& filter, const std::wstring& defaultExt, std::wstring& path) override;

 private:
  QString appName_;
};

// Loads the toolkit's own texts (Yes, No, OK, Cancel) for a language identifier
// ("0804") into `translator`; false when the system has none for it.
bool LoadToolkitTranslation(QTranslator& translator, const std::wstring& languageId);
