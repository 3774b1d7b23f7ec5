// Small rules the main window's presenters share: the integers QML hands over
// as the model's enumerations, and the one-line texts by language.
#pragma once

#include <QString>

#include "app/services/model_enums.h"

namespace ostrel::window {

// Out-of-range values read as the first case.
app::WarpPhase phaseFrom(int value);
app::ConnectionMode modeFrom(int value);
app::AppLanguage languageFrom(int value);

inline QString pick(app::AppLanguage language, const char* english, const char* chinese) {
  return QString::fromUtf8(language == app::AppLanguage::chinese ? chinese : english);
}

// A connection change is under way (phase or the connecting flag).
bool inTransition(app::WarpPhase phase, bool connecting);

}  // namespace ostrel::window
