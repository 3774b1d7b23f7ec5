#include "app/ui/kit/symbols.h"

#include <array>

#include "app/ui/kit/app_fonts.h"

namespace ostrel::kit {

namespace {

struct Symbol {
  const char* name;
  char16_t glyph;  // Material Icons code point (its own name in the comment)
};

// Where Material Icons has no exact twin, the nearest shape that keeps the meaning.
constexpr std::array table{
    Symbol{"app.badge.checkmark", 0xe5c3},              // apps
    Symbol{"arrow.clockwise", 0xe5d5},                  // refresh
    Symbol{"arrow.down.circle.fill", 0xf181},           // arrow_circle_down
    Symbol{"arrow.triangle.2.circlepath", 0xe627},      // sync
    Symbol{"arrow.triangle.swap", 0xe8d4},              // swap_horiz
    Symbol{"arrow.up.circle.fill", 0xf182},             // arrow_circle_up
    Symbol{"bolt.fill", 0xea0b},                        // bolt
    Symbol{"bolt.horizontal.circle", 0xe932},           // offline_bolt
    Symbol{"bolt.shield", 0xec1c},                      // electric_bolt
    Symbol{"bolt.shield.fill", 0xec1c},                 // electric_bolt
    Symbol{"checkmark", 0xe5ca},                        // check
    Symbol{"checkmark.circle.fill", 0xe86c},            // check_circle
    Symbol{"checkmark.shield.fill", 0xe8e8},            // verified_user
    Symbol{"chevron.right", 0xe5cc},                    // chevron_right
    Symbol{"display", 0xef5b},                          // monitor
    Symbol{"doc.on.doc", 0xe14d},                       // content_copy
    Symbol{"exclamationmark.shield", 0xf014},           // gpp_maybe
    Symbol{"exclamationmark.triangle.fill", 0xe002},    // warning
    Symbol{"folder", 0xe2c7},                           // folder
    Symbol{"gearshape.2", 0xe8b8},                      // settings
    Symbol{"info.circle", 0xe88f},                      // info_outline
    Symbol{"list.bullet.rectangle.portrait", 0xe0ee},   // list_alt
    Symbol{"magnifyingglass", 0xe8b6},                  // search
    Symbol{"moon.fill", 0xe51c},                        // dark_mode
    Symbol{"network", 0xe894},                          // language (a globe)
    Symbol{"network.badge.shield.half.filled", 0xe62f}, // vpn_lock
    Symbol{"paintpalette.fill", 0xe40a},                // palette
    Symbol{"paperplane", 0xe163},                       // send
    Symbol{"paperplane.fill", 0xe163},                  // send
    Symbol{"shield", 0xe9e0},                           // shield
    Symbol{"shield.checkered", 0xe32a},                 // security
    Symbol{"shield.fill", 0xe9e0},                      // shield
    Symbol{"shield.lefthalf.filled", 0xe32a},           // security
    Symbol{"shield.slash", 0xe9d4},                     // remove_moderator
    Symbol{"sun.max.fill", 0xe518},                     // light_mode
    Symbol{"timer", 0xe425},                            // timer
    Symbol{"tray.and.arrow.down.fill", 0xf090},         // download
    Symbol{"trash", 0xe92e},                            // delete_outline
    Symbol{"waveform.path.ecg", 0xeaa2},                // monitor_heart
    Symbol{"xmark", 0xe5cd},                            // close
    Symbol{"xmark.circle.fill", 0xe5c9},                // cancel
};

}  // namespace

QString Symbols::glyph(const QString& name) {
  for (const Symbol& s : table)
    if (name == QLatin1String(s.name)) return QString(QChar(s.glyph));
  return {};
}

QStringList Symbols::names() {
  QStringList all;
  for (const Symbol& s : table) all << QString::fromLatin1(s.name);
  return all;
}

QFont Symbols::font(qreal size) {
  AppFonts::registerBundled();
  QFont font("Material Icons");
  font.setPointSizeF(AppFonts::pointSize(size));
  return font;
}

}  // namespace ostrel::kit
