import QtQuick
import Ostrel.Kit

GalleryPage {
    id: page
    title: "QuietLinkButton, HeaderActionButton, HeaderIconButton"

    Cell {
        caption: "link"
        dark: page.dark
        QuietLinkButton { objectName: "quietLink"; title: page.zh ? "检测" : "Detect"; language: page.language; dark: page.dark }
    }
    Cell {
        caption: "link · icon"
        dark: page.dark
        QuietLinkButton {
            objectName: "quietLinkIcon"
            title: page.zh ? "刷新出口" : "Refresh exit"
            systemImage: "arrow.clockwise"
            language: page.language
            dark: page.dark
        }
    }
    Cell {
        caption: "link · disabled"
        dark: page.dark
        QuietLinkButton { title: page.zh ? "检测" : "Detect"; disabled: true; language: page.language; dark: page.dark }
    }
    Cell {
        caption: "action"
        dark: page.dark
        HeaderActionButton {
            objectName: "action"
            title: page.zh ? "测速" : "Test latency"
            systemImage: "bolt.fill"
            language: page.language
            dark: page.dark
        }
    }
    Cell {
        caption: "action · prominent"
        dark: page.dark
        HeaderActionButton {
            objectName: "actionProminent"
            title: page.zh ? "自动选择最快" : "Auto-select fastest"
            systemImage: "bolt.fill"
            isProminent: true
            language: page.language
            dark: page.dark
        }
    }
    Cell {
        caption: "action · icon tint"
        dark: page.dark
        HeaderActionButton {
            title: page.zh ? "测速" : "Test latency"
            systemImage: "waveform.path.ecg"
            iconTint: AppChrome.emerald
            language: page.language
            dark: page.dark
        }
    }
    Cell {
        caption: "action · loading"
        dark: page.dark
        HeaderActionButton {
            objectName: "actionLoading"
            title: page.zh ? "测速中" : "Testing"
            systemImage: "bolt.fill"
            isLoading: true
            isProminent: true
            language: page.language
            dark: page.dark
        }
    }
    Cell {
        caption: "action · disabled"
        dark: page.dark
        HeaderActionButton {
            title: page.zh ? "测速" : "Test latency"
            systemImage: "bolt.fill"
            disabled: true
            language: page.language
            dark: page.dark
        }
    }
    Cell {
        caption: "icon"
        dark: page.dark
        HeaderIconButton { objectName: "iconButton"; systemImage: "arrow.clockwise"; tooltip: "Refresh"; dark: page.dark }
    }
    Cell {
        caption: "icon · rotating"
        dark: page.dark
        HeaderIconButton { systemImage: "arrow.clockwise"; isRotating: true; dark: page.dark }
    }
    Cell {
        caption: "icon · disabled · 28"
        dark: page.dark
        HeaderIconButton { systemImage: "arrow.clockwise"; size: 28; disabled: true; dark: page.dark }
    }
}
