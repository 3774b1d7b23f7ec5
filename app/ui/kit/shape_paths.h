// Outlines the kit draws with Qt Quick Shapes, as SVG path data.
#pragma once

#include <QString>

namespace ostrel::kit {

// A rounded rectangle with continuous corners: each corner blends into its
// edges over 1.52866 times the radius instead of meeting them at a tangent
// point. A rectangle too small for that gets circular corners. `offset` moves
// the whole outline right and down.
QString continuousRoundedRect(qreal width, qreal height, qreal radius, qreal offset = 0);

}  // namespace ostrel::kit
