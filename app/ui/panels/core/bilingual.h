// The panels' texts come in pairs; a view shows the Chinese form only when
// "ui_language" is exactly "zh" (language 1).
#pragma once

#include <QString>

namespace ostrel::ui::panels {

inline bool isChinese(int language) { return language == 1; }

inline QString pick(int language, const char* english, const char* chinese) {
  return QString::fromUtf8(isChinese(language) ? chinese : english);
}

}  // namespace ostrel::ui::panels
