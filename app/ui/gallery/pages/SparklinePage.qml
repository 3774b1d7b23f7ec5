import QtQuick
import Ostrel.Kit

GalleryPage {
    id: page
    title: "TrafficSparklineView"

    function wave(n, peak) {
        var out = []
        for (var i = 0; i < n; ++i)
            out.push({ downBytesPerSec: peak * (0.5 + 0.45 * Math.sin(i / 2.2)) * (i % 7 === 3 ? 1.6 : 1),
                       upBytesPerSec: peak * 0.22 * (0.6 + 0.4 * Math.cos(i / 3.1)) })
        return out
    }

    Repeater {
        model: [
            ["24 samples · connected", page.wave(24, 800000), true],
            ["24 samples · not connected", page.wave(24, 800000), false],
            ["no samples", [], true],
            ["one sample", [{ downBytesPerSec: 30000, upBytesPerSec: 9000 }], true],
            ["all zero", page.wave(24, 0), true],
            ["below the 50 KiB/s floor", page.wave(24, 8000), true]
        ]
        Cell {
            required property var modelData
            caption: modelData[0]
            dark: page.dark
            Rectangle {
                width: 352
                height: 72
                radius: 8
                color: page.dark ? AppChrome.darkCardBg : "white"
                TrafficSparklineView {
                    x: 4
                    y: 4
                    width: 344
                    height: 64
                    samples: modelData[1]
                    isConnected: modelData[2]
                    dark: page.dark
                }
            }
        }
    }
}
