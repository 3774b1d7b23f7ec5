import QtQuick
import Ostrel.Kit

// A platform symbol set at a symbol size, as the panels place them.
Text {
    property string symbol
    property real size: 12
    text: Symbols.glyph(symbol)
    font: Symbols.font(size)
    textFormat: Text.PlainText
    verticalAlignment: Text.AlignVCenter
}
