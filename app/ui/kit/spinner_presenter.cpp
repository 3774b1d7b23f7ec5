/*
 * A spoke's opacity drops 0.8/11 for each place it trails the leading step, wrapping round, down
 * to 0.2.
 */
#include "app/ui/kit/spinner_presenter.h"

#include <algorithm>

namespace ostrel::kit {

qreal SpinnerPresenter::spokeOpacity(int spoke, int step) const {
  const int n = spokeCount();
  const int behind = ((step - spoke) % n + n) % n;
  return std::max(0.2, 1.0 - behind * (0.8 / (n - 1)));
}

}  // namespace ostrel::kit
