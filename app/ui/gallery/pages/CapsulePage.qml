import QtQuick
import Ostrel.Kit

GalleryPage {
    id: page
    title: "ConnectCapsuleButton"

    readonly property var phases: ["Disconnected", "Preparing", "StartingEngine", "Connected", "Reconnecting", "Stopping", "Error"]
    readonly property var titles: zh ? ["连接", "取消", "取消", "断开连接", "重连中", "断开中…", "重试"]
                                     : ["Connect", "Cancel", "Cancel", "Disconnect", "Reconnecting", "Disconnecting…", "Retry"]

    Repeater {
        model: 7
        Cell {
            required property int index
            caption: page.phases[index]
            dark: page.dark
            Item {
                width: 236
                height: 54
                ConnectCapsuleButton {
                    objectName: "capsule" + page.phases[index]
                    x: 8
                    y: 8
                    width: 220
                    title: page.titles[index]
                    phase: index
                    language: page.language
                    dark: page.dark
                }
            }
        }
    }
}
