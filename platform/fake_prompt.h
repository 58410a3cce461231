#pragma once
// A Prompt for tests: records every call and answers from prepared replies. A call
// from any thread but the one that made it ends the test: no worker may show a box.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/prompt.h"

class FakePrompt : public Prompt {
 public:
  enum class Kind { Warn, Ask, Error, OpenFile, SaveFile };
  struct Call {
    Kind kind;
    std::wstring text;     // message text, or the filter of a file dialog
    std::wstring caption;  // Error's caption, SaveFile's default extension
  };

  // Answers for Ask (default false) and for the file dialogs (an empty path cancels).
  void QueueAnswer(bool yes) {
    std::lock_guard<std::mutex> l(m_);
    answers_.push_back(yes);
  }
  void QueuePath(std::wstring path) {
    std::lock_guard<std::mutex> l(m_);
    paths_.push_back(std::move(path));
  }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> l(m_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(m_);
    calls_.clear();
  }

  void Warn(const std::wstring& text) override { Record(Kind::Warn, text, {}); }
  // Runs while a question stands open, as the operator's wait would let events run.
  void WhileAsking(std::function<void()> f) {
    std::lock_guard<std::mutex> l(m_);
    whileAsking_ = std::move(f);
  }

  bool Ask(const std::wstring& text) override {
    Record(Kind::Ask, text, {});
    std::function<void()> during;
    {
      std::lock_guard<std::mutex> l(m_);
      during = whileAsking_;
    }
    if (during) during();
    std::lock_guard<std::mutex> l(m_);
    if (answers_.empty()) return false;
    const bool a = answers_.front();
    answers_.pop_front();
    return a;
  }
  void Error(const std::wstring& text, const std::wstring& caption) override { Record(Kind::Error, text, caption); }
  bool OpenFile(const std::wstring& filter, std::wstring& path) override {
    Record(Kind::OpenFile, filter, {});
    return NextPath(path);
  }
  bool SaveFile(const std::wstring& filter, const std::wstring& defaultExt, std::wstring& path) override {
    Record(Kind::SaveFile, filter, defaultExt);
    return NextPath(path);
  }

 private:
  void Record(Kind k, const std::wstring& text, const std::wstring& caption) {
    if (std::this_thread::get_id() != owner_) {
      std::fputs("FakePrompt: a box asked for from a worker thread\n", stderr);
      std::abort();
    }
    std::lock_guard<std::mutex> l(m_);
    calls_.push_back({k, text, caption});
  }
  bool NextPath(std::wstring& path) {
    std::lock_guard<std::mutex> l(m_);
    if (paths_.empty()) return false;
    std::wstring p = std::move(paths_.front());
    paths_.pop_front();
    if (p.empty()) return false;
    path = std::move(p);
    return true;
  }

  const std::thread::id owner_ = std::this_thread::get_id();
  mutable std::mutex m_;
  std::vector<Call> calls_;
  std::deque<bool> answers_;
  std::deque<std::wstring> paths_;
  std::function<void()> whileAsking_;
};
