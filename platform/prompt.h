#pragma once
// Every message box and file dialog of the program goes through this interface so
// that tests can answer them. Message boxes carry the application's name as title
// unless a caption is given. Called from the window thread only.
#include <string>

class Prompt {
 public:
  virtual ~Prompt() = default;

  // An OK box with the warning icon.
  virtual void Warn(const std::wstring& text) = 0;
  // A Yes/No box with the question icon; true for Yes.
  virtual bool Ask(const std::wstring& text) = 0;
  // An OK box with the error icon under its own caption (no owner window).
  virtual void Error(const std::wstring& text, const std::wstring& caption) = 0;

  // File dialogs. `filter` has the desktop's form "Name(*.a)|*.a|Other(*.*)|*.*||".
  // On OK the chosen full path is stored in `path` and true returned; `path` holds
  // the initial name or folder on entry and is left alone on cancel.
  virtual bool OpenFile(const std::wstring& filter, std::wstring& path) = 0;
  // `defaultExt` ("BMP") is appended to a name typed without an extension; an
  // existing file is overwritten only after the user confirmed it.
  virtual bool SaveFile(const std::wstring& filter, const std::wstring& defaultExt, std::wstring& path) = 0;
};
