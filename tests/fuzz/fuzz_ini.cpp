// A language file in the working directory: any bytes, read as the program reads them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ini.h"

// Keeps the reads from being optimised away.
volatile std::size_t g_sink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = memfd_create("fuzz.ini", 0);
  static const std::wstring path = L"/proc/self/fd/" + std::to_wstring(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  // Read once as ReadIniString does, then looked up as the language table does.
  const std::wstring text = ReadIniText(path);
  std::size_t total = IniFind(text, L"Language", L"id").value_or(L"").size();
  total += IniFind(text, L"STRINGTABLE", L"347").value_or(L"").size();
  total += IniFind(text, L"CTRLSTRINGTABLE", L"1016").value_or(L"").size();
  g_sink = total;
  return 0;
}
