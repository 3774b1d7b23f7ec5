import QtQuick
import Ostrel.Kit.Core
import QtQuick.Shapes

// The rounded, softly shadowed surface in which the panels group their rows.
// Its content is a column with the card's padding.
Item {
    id: root

    property real cornerRadius: 12
    property real padding: 12
    // A colour draws a thicker border in it; undefined keeps the quiet one.
    property var accentBorder: undefined
    property bool dark: false
    default property alias content: column.data

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    GlassCardPresenter {
        id: p
        dark: root.dark
        accentBorder: root.accentBorder
        cornerRadius: root.cornerRadius
        width: root.width
        height: root.height
    }

    // The effect draws the surface with its shadow.
    KitShadow {
        anchors.fill: surface
        source: surface
        blur: p.shadowRadius
        color: p.shadowColor
        verticalOffset: p.shadowOffsetY
    }
    Shape {
        id: surface
        objectName: "surface"
        anchors.fill: parent
        anchors.margins: -p.outlineMargin
        visible: false
        layer.enabled: true
        layer.samples: 4
        ShapePath {
            strokeColor: p.borderColor
            strokeWidth: p.borderWidth
            capStyle: ShapePath.FlatCap
            joinStyle: ShapePath.MiterJoin
            miterLimit: 10
            fillGradient: LinearGradient {
                x1: 0; y1: 0; x2: root.width; y2: root.height
                GradientStop { position: 0; color: p.fillStart }
                GradientStop { position: 1; color: p.fillEnd }
            }
            PathSvg { path: p.outlinePath }
        }
    }

    Column {
        id: column
        width: root.width
        padding: root.padding
        spacing: 0
    }
}
