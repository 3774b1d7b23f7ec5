/*
 * Inverts DropShadow's deviation formula, clamping small deviations to radius zero.
 */
#include "app/ui/kit/effects.h"

#include <algorithm>

namespace ostrel::kit {

qreal Effects::shadowRadius(qreal deviation) { return std::max<qreal>(0, deviation * 3.3333 - 1); }

}  // namespace ostrel::kit
