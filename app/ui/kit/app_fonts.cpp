/*
 * Registers the bundled and user font files with the process once, then picks a face for each
 * request. resolveInter, resolveMono and resolveText decide a FontSpec against a FaceCheck, and
 * toFont turns it into a QFont with a family list and a point size. The public inter, mono, text
 * and system calls run registration first and check faces against the live font database through
 * installedFace. Chinese text goes straight to the system families, and the other resolvers fall
 * back to those families when no named face is found.
 */
#include "app/ui/kit/app_fonts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QStandardPaths>

#include <algorithm>
#include <array>

namespace ostrel::kit {

namespace {

// Set before any file is registered, so the scan runs at most once per process even when no file
// loads.
bool didRegister = false;

// Qt looks faces up by family and weight, not by PostScript name.
struct Face {
  const char* postScriptName;
  const char* family;
  QFont::Weight weight;
};
// The only faces resolvable by name, each with the weight Qt must match. Any other name is never
// reported as installed by installedFace, and named() gives it Normal weight.
constexpr std::array faces{
    Face{"Inter-Regular", "Inter", QFont::Normal},
    Face{"Inter-Medium", "Inter", QFont::Medium},
    Face{"Inter-SemiBold", "Inter", QFont::DemiBold},
    Face{"Inter-Bold", "Inter", QFont::Bold},
    Face{"JetBrainsMonoRoman-Medium", "JetBrains Mono", QFont::Medium},
    Face{"JetBrainsMono-Regular", "JetBrains Mono", QFont::Normal},
};

const Face* faceNamed(const QString& postScriptName) {
  for (const Face& f : faces)
    if (postScriptName == QLatin1String(f.postScriptName)) return &f;
  return nullptr;
}

// Tried in order when the requested Inter weight is absent; Bold is not listed, so a missing Bold
// falls to Medium first.
constexpr std::array interFallbacks{"Inter-Medium", "Inter-Regular", "Inter-SemiBold"};
constexpr std::array monoFaces{"JetBrainsMonoRoman-Medium", "JetBrainsMono-Regular"};
// Only these file names are taken from the user folder; any other font file there is ignored.
constexpr std::array userFontNames{"Inter-Variable.ttf",  "JetBrainsMono-Variable.ttf", "Inter-Regular.ttf",
                                   "Inter-Medium.ttf",    "Inter-SemiBold.ttf",         "JetBrainsMono-Regular.ttf"};

// The system font has no Linux twin; Noto Sans CJK covers Latin and Chinese.
const QStringList& systemFamilies() {
  static const QStringList f{"Noto Sans CJK SC", "DejaVu Sans", "Noto Color Emoji"};
  return f;
}
const QStringList& systemMonoFamilies() {
  static const QStringList f{"Noto Sans Mono CJK SC", "DejaVu Sans Mono", "Noto Color Emoji"};
  return f;
}

const char* interName(InterWeight weight) {
  switch (weight) {
    case InterWeight::Regular: return "Inter-Regular";
    case InterWeight::Medium: return "Inter-Medium";
    case InterWeight::Semibold: return "Inter-SemiBold";
    case InterWeight::Bold: return "Inter-Bold";
  }
  return "Inter-Regular";
}

QFont::Weight systemWeight(InterWeight weight) {
  switch (weight) {
    case InterWeight::Regular: return QFont::Normal;
    case InterWeight::Medium: return QFont::Medium;
    case InterWeight::Semibold: return QFont::DemiBold;
    case InterWeight::Bold: return QFont::Bold;
  }
  return QFont::Normal;
}

// Chinese text is set one step lighter than its Inter counterpart.
QFont::Weight chineseWeight(InterWeight weight) {
  switch (weight) {
    case InterWeight::Regular: return QFont::Normal;
    case InterWeight::Medium: return QFont::Normal;
    case InterWeight::Semibold: return QFont::Medium;
    case InterWeight::Bold: return QFont::DemiBold;
  }
  return QFont::Normal;
}

FontSpec named(const QString& name, qreal size) {
  // The weight comes from the face table, not from the request, so a fallback face keeps its own
  // weight: asking for Semibold and getting Inter-Medium yields Medium.
  return {FontSpec::Kind::named, name, size, faceNamed(name) ? faceNamed(name)->weight : QFont::Normal};
}

}  // namespace

void AppFonts::registerBundled() {
  if (didRegister) return;
  didRegister = true;
  for (const QString& file : collectFontFiles(bundleFontsFolder(), userFontsFolder()))
    QFontDatabase::addApplicationFont(file);  // a file that fails is skipped
}

QStringList AppFonts::collectFontFiles(const QString& bundleFonts, const QString& userFonts) {
  QStringList files;
  if (!bundleFonts.isEmpty()) {
    const QDir dir(bundleFonts);
    // Sorted by name, so the list comes out in the same order on every run.
    for (const QFileInfo& entry : dir.entryInfoList(QDir::Files, QDir::Name)) {
      const QString ext = entry.suffix().toLower();
      if (ext == "ttf" || ext == "otf") files << entry.filePath();
    }
  }
  if (!userFonts.isEmpty()) {
    // Checked in the order of userFontNames, and placed after every bundled file.
    for (const char* name : userFontNames) {
      const QString path = QDir(userFonts).filePath(QString::fromLatin1(name));
      if (QFileInfo::exists(path)) files << path;
    }
  }
  return files;
}

QString AppFonts::bundleFontsFolder() {
  // Without an application object there is no executable directory; the empty path then skips the
  // bundle scan.
  return QCoreApplication::instance() ? QCoreApplication::applicationDirPath() + "/Fonts" : QString();
}

QString AppFonts::userFontsFolder() {
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  // Empty when the platform reports no data location, which skips the user fonts.
  return data.isEmpty() ? QString() : data + "/fonts";
}

FontSpec AppFonts::resolveInter(qreal size, InterWeight weight, const FaceCheck& has) {
  const QString first = QString::fromLatin1(interName(weight));
  if (has(first)) return named(first, size);
  for (const char* fallback : interFallbacks) {
    const QString name = QString::fromLatin1(fallback);
    if (has(name)) return named(name, size);
  }
  // With no Inter face present, the system families receive the requested weight, mapped directly.
  return {FontSpec::Kind::system, {}, size, systemWeight(weight)};
}

FontSpec AppFonts::resolveMono(qreal size, const FaceCheck& has) {
  for (const char* face : monoFaces) {
    const QString name = QString::fromLatin1(face);
    if (has(name)) return named(name, size);
  }
  // The monospaced system fallback is always Medium, since resolveMono takes no weight.
  return {FontSpec::Kind::systemMonospaced, {}, size, QFont::Medium};
}

FontSpec AppFonts::resolveText(qreal size, InterWeight weight, AppLanguage language, const FaceCheck& has) {
  // Chinese skips Inter and never calls the check, taking the one-step-lighter weight: Bold
  // becomes DemiBold.
  if (language == AppLanguage::chinese) return {FontSpec::Kind::system, {}, size, chineseWeight(weight)};
  return resolveInter(size, weight, has);
}

bool AppFonts::installedFace(const QString& postScriptName) {
  const Face* face = faceNamed(postScriptName);
  if (!face) return false;
  const QString family = QString::fromLatin1(face->family);
  const QStringList styles = QFontDatabase::styles(family);
  // A face counts as installed when some non-italic style of its family has exactly the table's
  // weight.
  return std::any_of(styles.begin(), styles.end(), [&](const QString& style) {
    return !QFontDatabase::italic(family, style) && QFontDatabase::weight(family, style) == face->weight;
  });
}

qreal AppFonts::pointSize(qreal logicalPixels) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  // Falls back to 96 dpi without a screen; at 96 dpi, 13 logical pixels become 13 × 72 / 96 = 9.75
  // points.
  const qreal dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
  return logicalPixels * 72.0 / dpi;
}

QFont AppFonts::toFont(const FontSpec& spec) {
  QFont font;
  switch (spec.kind) {
    case FontSpec::Kind::named: {
      const Face* face = faceNamed(spec.postScriptName);
      // A name missing from the table is used as the family itself, with the colour emoji family
      // after it for emoji glyphs.
      font.setFamilies({face ? QString::fromLatin1(face->family) : spec.postScriptName, "Noto Color Emoji"});
      break;
    }
    case FontSpec::Kind::system:
      font.setFamilies(systemFamilies());
      font.setStyleHint(QFont::SansSerif);
      break;
    case FontSpec::Kind::systemMonospaced:
      font.setFamilies(systemMonoFamilies());
      font.setStyleHint(QFont::Monospace);
      break;
  }
  font.setWeight(spec.weight);
  font.setPointSizeF(pointSize(spec.size));
  return font;
}

QFont AppFonts::inter(qreal size, InterWeight weight) {
  registerBundled();
  return toFont(resolveInter(size, weight, installedFace));
}

QFont AppFonts::mono(qreal size) {
  registerBundled();
  return toFont(resolveMono(size, installedFace));
}

QFont AppFonts::text(qreal size, InterWeight weight, AppLanguage language) {
  registerBundled();
  return toFont(resolveText(size, weight, language, installedFace));
}

QFont AppFonts::system(qreal size, int weight) {
  registerBundled();
  return toFont({FontSpec::Kind::system, {}, size, static_cast<QFont::Weight>(weight)});
}

QFont AppFonts::emoji(qreal size) {
  QFont font = system(size);
  // Replaces the family list that system() set, putting the emoji family ahead of the system
  // families.
  font.setFamilies(QStringList{"Noto Color Emoji"} + systemFamilies());
  return font;
}

QFont AppFonts::withWeight(QFont font, QFont::Weight weight) {
  font.setWeight(weight);
  return font;
}

QFont AppFonts::withTracking(QFont font, qreal tracking) {
  font.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
  return font;
}

}  // namespace ostrel::kit
