import QtQuick
import Ostrel.Kit

GalleryPage {
    id: page
    title: "PulsingEnergyRing and StatusDot"

    Repeater {
        model: ["disconnected", "preparing", "startingEngine", "connected", "reconnecting", "stopping", "error"]
        Cell {
            required property int index
            required property string modelData
            caption: modelData
            dark: page.dark
            PulsingEnergyRing {
                phase: index
                size: 72
                dark: page.dark
            }
        }
    }
    Cell {
        caption: "size 40 · connected"
        dark: page.dark
        PulsingEnergyRing {
            phase: 3
            size: 40
            dark: page.dark
        }
    }
    Repeater {
        model: [["emerald pulsing", AppChrome.emerald, true], ["amber pulsing", AppChrome.amber, true],
                ["coral still", AppChrome.coral, false], ["accent still", AppChrome.accent, false]]
        Cell {
            required property var modelData
            caption: "dot · " + modelData[0]
            dark: page.dark
            StatusDot {
                color: modelData[1]
                pulsing: modelData[2]
            }
        }
    }
}
