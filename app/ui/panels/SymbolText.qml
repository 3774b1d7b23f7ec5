import QtQuick
import Ostrel.Kit

// A platform symbol set at a symbol size, as the panels place them.
SymbolMark {
    property string symbol
    name: symbol
}
