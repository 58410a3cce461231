#include "settings/setting_values.h"

#include <algorithm>

namespace setting_values {

bool CopyOsdName(const std::u16string& name, char16_t (&out)[22]) {
  if (name.size() > kMaxNameUnits) return false;
  std::copy(name.begin(), name.end(), out);
  out[name.size()] = 0;
  return true;
}

}  // namespace setting_values
