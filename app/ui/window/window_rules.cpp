/*
 * Turns QML integers into model enumerations and decides when a connection change is under way.
 */
#include "app/ui/window/window_rules.h"

namespace ostrel::window {

namespace {
template <class T>
T caseOf(int value) {
  const auto& cases = app::allCases<T>();
  // Indexes allCases; for example -1 or cases.size() both yield cases[0].
  return value >= 0 && size_t(value) < cases.size() ? cases[size_t(value)] : cases[0];
}
}  // namespace

app::WarpPhase phaseFrom(int value) {
  using P = app::WarpPhase;
  // Checks the enum's own range from disconnected to error instead of allCases; anything outside
  // becomes disconnected.
  return value >= int(P::disconnected) && value <= int(P::error) ? static_cast<P>(value) : P::disconnected;
}
app::ConnectionMode modeFrom(int value) { return caseOf<app::ConnectionMode>(value); }
app::AppLanguage languageFrom(int value) { return caseOf<app::AppLanguage>(value); }

bool inTransition(app::WarpPhase phase, bool connecting) {
  using P = app::WarpPhase;
  return connecting || phase == P::preparing || phase == P::startingEngine || phase == P::reconnecting ||
         phase == P::stopping;
}

}  // namespace ostrel::window
