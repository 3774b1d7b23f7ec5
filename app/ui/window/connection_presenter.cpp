/*
 * The integer setters turn QML's integers into enum values through the window rules' conversions
 * before handing them to assign; the other setters are inline.
 */
#include "app/ui/window/connection_presenter.h"

#include "app/ui/window/window_rules.h"

namespace ostrel::window {

void ConnectionPresenter::setPhase(int v) { assign(phase_, phaseFrom(v)); }
void ConnectionPresenter::setConnectionMode(int v) { assign(mode_, modeFrom(v)); }
void ConnectionPresenter::setLanguage(int v) { assign(language_, languageFrom(v)); }

}  // namespace ostrel::window
