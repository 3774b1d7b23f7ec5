import QtQuick
import Ostrel.Kit.Core
import Qt5Compat.GraphicalEffects as GE

// A drop shadow for `layer.effect`, sized by the views' shadow radius.
GE.DropShadow {
    property real blur: 0

    radius: Effects.shadowRadius(blur)
    samples: Effects.samples
    transparentBorder: true
}
