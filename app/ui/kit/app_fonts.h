// The application's typefaces: Inter for interface text, JetBrains Mono for
// figures, addresses and ports, the system font for Chinese interface text.
//
// The font files ship beside the program (a "Fonts" folder next to the
// executable) or sit in the user's font folder; registerBundled() adds them to
// the process once. Faces are asked for by PostScript name, with fallbacks to
// other faces of the family and then to the system font, so a missing file
// still leaves a readable font. Sizes are the views' points (logical pixels).
#pragma once

#include <QFont>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>

#include "app/ui/kit/kit_types.h"

namespace ostrel::kit {

// A resolved font before it becomes a QFont: a named face, or the system font
// with a weight and a design. Kept apart from QFont so the choice is testable.
struct FontSpec {
  enum class Kind { named, system, systemMonospaced };
  Kind kind = Kind::system;
  QString postScriptName;  // only for named
  qreal size = 0;
  QFont::Weight weight = QFont::Normal;  // the face's weight, or the system weight

  bool operator==(const FontSpec&) const = default;
};

class AppFonts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  enum class InterWeight { Regular, Medium, Semibold, Bold };
  Q_ENUM(InterWeight)

  // Whether a face of this PostScript name is available to the process.
  using FaceCheck = std::function<bool(const QString& postScriptName)>;

  using QObject::QObject;

  static void registerBundled();
  Q_INVOKABLE static QFont inter(qreal size, ostrel::kit::AppFonts::InterWeight weight);
  Q_INVOKABLE static QFont mono(qreal size);
  static QFont text(qreal size, InterWeight weight, AppLanguage language);
  Q_INVOKABLE static QFont text(qreal size, ostrel::kit::AppFonts::InterWeight weight, int language) {
    return text(size, weight, languageFromInt(language));
  }
  // The system font stand-in, for symbols' neighbours and badges.
  Q_INVOKABLE static QFont system(qreal size, int weight = QFont::Normal);
  // The colour emoji face first, for a text that is an emoji: the system
  // font's faces carry monochrome forms of some (such as "⚡") that would win.
  Q_INVOKABLE static QFont emoji(qreal size);

  // SwiftUI-style modifiers applied after a font was chosen.
  static QFont withWeight(QFont font, QFont::Weight weight);
  static QFont withTracking(QFont font, qreal tracking);

  // The choices behind inter(), mono() and text(), over an injected check.
  static FontSpec resolveInter(qreal size, InterWeight weight, const FaceCheck& has);
  static FontSpec resolveMono(qreal size, const FaceCheck& has);
  static FontSpec resolveText(qreal size, InterWeight weight, AppLanguage language, const FaceCheck& has);
  static QFont toFont(const FontSpec& spec);
  // The check against the process's font database.
  static bool installedFace(const QString& postScriptName);

  // The files registerBundled() registers, in order: the .ttf/.otf files of
  // bundleFonts (extension compared in lower case), then those of the known
  // user font names that exist in userFonts.
  static QStringList collectFontFiles(const QString& bundleFonts, const QString& userFonts);
  static QString bundleFontsFolder();
  static QString userFontsFolder();

  // Font sizes in points of the screen's logical DPI for a size in logical pixels.
  static qreal pointSize(qreal logicalPixels);
};

using InterWeight = AppFonts::InterWeight;

}  // namespace ostrel::kit
