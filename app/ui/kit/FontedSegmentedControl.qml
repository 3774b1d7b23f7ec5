import QtQuick
import Ostrel.Kit.Core
import QtQuick.Shapes

// The application's segmented control: a capsule track with one segment per
// option, the chosen one filled with the blue gradient. It shows `selection`
// and reports a tap through picked(option); the caller stores the choice.
Item {
    id: root

    property var options: []
    // Labels by option index, shown verbatim; an option without one shows its value.
    property var titles: []
    property var selection: undefined
    property font font: AppFonts.text(12, AppFonts.Medium, 0)
    property real tracking: 0
    property int style: SegmentControlStyle.Primary
    property bool disabled: false
    property bool dark: false
    readonly property alias presenter: p

    signal picked(var option)

    implicitWidth: p.naturalWidth
    implicitHeight: p.trackHeight
    opacity: p.opacity

    SegmentedControlPresenter {
        id: p
        options: root.options
        titles: root.titles
        selection: root.selection
        font: root.font
        tracking: root.tracking
        style: root.style
        disabled: root.disabled
        dark: root.dark
        width: root.width
    }

    Rectangle {
        objectName: "track"
        anchors.fill: parent
        radius: height / 2
        color: p.trackFill
        Outline {
            lineWidth: p.trackBorderWidth
            cornerRadius: parent.radius
            border.color: p.trackBorder
        }
    }

    Row {
        x: p.spacing
        y: p.spacing
        spacing: p.spacing

        Repeater {
            model: p.count

            Item {
                id: segment
                required property int index
                objectName: "segment" + index
                width: p.segmentWidth
                height: p.segmentHeight

                // The highlight, drawn with its shadow by the effect.
                KitShadow {
                    anchors.fill: highlight
                    source: highlight
                    opacity: p.highlightOpacities[segment.index]
                    visible: opacity > 0
                    blur: p.selectedShadowRadius
                    color: p.selectedShadowColor
                    verticalOffset: p.selectedShadowOffsetY
                    Behavior on opacity { NumberAnimation { duration: p.selectionDuration; easing: p.selectionCurve } }
                }
                Shape {
                    id: highlight
                    anchors.fill: parent
                    visible: false
                    layer.enabled: true
                    layer.samples: 4
                    ShapePath {
                        strokeColor: "transparent"
                        fillGradient: LinearGradient {
                            x1: 0; y1: 0; x2: segment.width; y2: segment.height
                            GradientStop { position: 0; color: p.selectedFillStart }
                            GradientStop { position: 1; color: p.selectedFillEnd }
                        }
                        PathSvg { path: p.segmentPath }
                    }
                }
                Text {
                    objectName: "label"
                    anchors.centerIn: parent
                    width: p.labelWidths[segment.index]
                    scale: p.labelScales[segment.index]
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                    // Cut at its end once shrinking is not enough: the layout check lets it.
                    property bool mayBeCut: true
                    maximumLineCount: 1
                    text: p.labels[segment.index]
                    textFormat: Text.PlainText
                    font: p.labelFont
                    color: p.labelColors[segment.index]
                    Behavior on color { ColorAnimation { duration: p.selectionDuration; easing: p.selectionCurve } }
                }
                MouseArea {
                    anchors.fill: parent
                    enabled: p.interactive
                    containmentMask: RoundedMask { width: segment.width; height: segment.height }
                    onClicked: root.picked(root.options[segment.index])
                }
                Accessible.role: Accessible.Button
                Accessible.name: p.labels[segment.index]
                Accessible.selected: p.selectedFlags[segment.index]
            }
        }
    }
}
