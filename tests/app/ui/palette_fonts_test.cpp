/*
 * Tests the kit's fixed palette, font resolution and symbol drawing, with font metrics coming from
 * the QGuiApplication that the test main creates. Colour checks compare AppChrome and SystemColors
 * values channel by channel. Font checks feed a fake face lookup into resolveInter, resolveMono
 * and resolveText, then test the QFont that toFont builds and the faces found on disk. Symbol
 * checks paint each icon into an image and count its ink, so that no two names draw the same
 * picture and the outlined and cut-out shields differ as intended.
 */
#include <QDir>
#include <QFile>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <QTextLayout>
#include <QtMath>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>

#include "app/ui/kit/app_chrome.h"
#include "app/ui/kit/app_fonts.h"
#include "app/ui/kit/symbols.h"
#include "app/ui/kit/system_colors.h"

namespace ostrel::kit {
namespace {

::testing::AssertionResult sameColor(const QColor& got, float r, float g, float b, float a) {
  // One 8-bit step of tolerance; this is tighter than colorIs because the expected values here are
  // given straight as floats.
  constexpr float eps = 1.0f / 255;
  if (std::abs(got.redF() - r) <= eps && std::abs(got.greenF() - g) <= eps && std::abs(got.blueF() - b) <= eps &&
      std::abs(got.alphaF() - a) <= eps)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got.name(QColor::HexArgb).toStdString();
}

TEST(Palette, ColoursHoldTheirValues) {
  struct Case {
    // Held by reference: each AppChrome accessor returns a reference to a colour built once, and
    // the test below checks that both calls give the same address.
    const QColor& color;
    float r, g, b, a;
  };
  const Case cases[] = {
      {AppChrome::accent(), 0.38f, 0.78f, 1.0f, 1},         {AppChrome::accentDeep(), 0.16f, 0.42f, 0.96f, 1},
      {AppChrome::emerald(), 0.22f, 0.92f, 0.72f, 1},       {AppChrome::amber(), 1.0f, 0.74f, 0.32f, 1},
      {AppChrome::coral(), 1.0f, 0.38f, 0.42f, 1},          {AppChrome::darkWindowBg(), 0.055f, 0.062f, 0.086f, 1},
      {AppChrome::darkSidebarBg(), 0.043f, 0.047f, 0.07f, 1}, {AppChrome::darkCardBg(), 0.09f, 0.1f, 0.138f, 1},
      {AppChrome::darkCardBgSecondary(), 0.118f, 0.13f, 0.176f, 1}, {AppChrome::darkBorder(), 1, 1, 1, 0.09f},
      {AppChrome::darkBorderSubtle(), 1, 1, 1, 0.055f},
  };
  for (const Case& c : cases) EXPECT_TRUE(sameColor(c.color, c.r, c.g, c.b, c.a));
  // Two calls return the same object, so the colour is built once rather than on each call.
  EXPECT_EQ(&AppChrome::accent(), &AppChrome::accent()) << "built once";
}

TEST(Palette, OpacitiesComposeByMultiplication) {
  // 0.09 × 0.5 = 0.045: the border's own alpha is scaled, not replaced.
  EXPECT_NEAR(withOpacity(AppChrome::darkBorder(), 0.5).alphaF(), 0.045, 1e-3);
  // Nested opacities multiply: 1 × 0.25 × 0.2 = 0.05.
  EXPECT_NEAR(withOpacity(withOpacity(AppChrome::accent(), 0.25), 0.2).alphaF(), 0.05, 1e-3);
  // The unselected label follows the primary label colour of the scheme.
  EXPECT_TRUE(sameColor(AppChrome::unselectedLabel(false), 0, 0, 0, 0.85f * 0.68f));
  EXPECT_TRUE(sameColor(AppChrome::unselectedLabel(true), 1, 1, 1, 0.85f * 0.68f));
}

TEST(Palette, OptionalColoursFromQml) {
  // An empty variant, a null, an invalid QColor and (below) strings all arrive the way QML passes
  // an unset or set colour; only a valid colour or a colour name yields a value.
  EXPECT_FALSE(optionalColor(QVariant()));
  EXPECT_FALSE(optionalColor(QVariant::fromValue(nullptr)));
  EXPECT_FALSE(optionalColor(QColor()));
  EXPECT_EQ(optionalColor(QColor(Qt::red)), QColor(Qt::red));
  EXPECT_EQ(optionalColor(QString("#00ff00")), QColor(Qt::green));
}

// A font database holding exactly these PostScript names.
AppFonts::FaceCheck having(std::set<QString> names) {
  // Captures the set by value, so the returned check stays valid after the caller's set is gone.
  return [names = std::move(names)](const QString& name) { return names.contains(name); };
}

// Every face the resolvers ask for, for cases where the preferred face is present.
const std::set<QString> allFaces{"Inter-Regular", "Inter-Medium", "Inter-SemiBold", "Inter-Bold",
                                 "JetBrainsMonoRoman-Medium", "JetBrainsMono-Regular"};

FontSpec named(const char* name, qreal size, QFont::Weight weight) {
  return {FontSpec::Kind::named, name, size, weight};
}
FontSpec system(qreal size, QFont::Weight weight) { return {FontSpec::Kind::system, {}, size, weight}; }

// Each case gives the faces present, the asked size and weight, and the FontSpec expected; the
// bold cases show that a missing Inter-Bold drops to Medium, then Regular, then SemiBold, and only
// an empty set falls back to the system font at the asked weight.
TEST(Fonts, InterFallsBackThroughTheFamilyThenToTheSystemFont) {
  struct Case {
    const char* what;
    std::set<QString> faces;
    qreal size;
    InterWeight weight;
    FontSpec want;
  };
  const Case cases[] = {
      {"own face", allFaces, 13, InterWeight::Semibold, named("Inter-SemiBold", 13, QFont::DemiBold)},
      {"only the user's Inter-Medium", {"Inter-Medium"}, 12, InterWeight::Regular,
       named("Inter-Medium", 12, QFont::Medium)},
      {"bold without Inter-Bold takes Medium, not a bold face", {"Inter-Medium", "Inter-Regular"}, 11,
       InterWeight::Bold, named("Inter-Medium", 11, QFont::Medium)},
      {"fallback order Medium, Regular, SemiBold", {"Inter-SemiBold", "Inter-Regular"}, 10, InterWeight::Bold,
       named("Inter-Regular", 10, QFont::Normal)},
      {"no Inter at all", {}, 13, InterWeight::Semibold, system(13, QFont::DemiBold)},
      {"no Inter, bold", {}, 9, InterWeight::Bold, system(9, QFont::Bold)},
  };
  // The case's description is printed on failure, since several cases share a size and weight.
  for (const Case& c : cases) EXPECT_EQ(AppFonts::resolveInter(c.size, c.weight, having(c.faces)), c.want) << c.what;
}

TEST(Fonts, MonoPrefersJetBrainsMonoMediumThenRegularThenTheSystemMonospace) {
  // Medium is taken first when present, Regular next, and with no face the system monospace font
  // is asked for at Medium weight.
  EXPECT_EQ(AppFonts::resolveMono(11, having(allFaces)), named("JetBrainsMonoRoman-Medium", 11, QFont::Medium));
  EXPECT_EQ(AppFonts::resolveMono(11, having({"JetBrainsMono-Regular"})),
            named("JetBrainsMono-Regular", 11, QFont::Normal));
  EXPECT_EQ(AppFonts::resolveMono(10.5, having({})),
            (FontSpec{FontSpec::Kind::systemMonospaced, {}, 10.5, QFont::Medium}));
}

TEST(Fonts, ChineseTextIsTheSystemFontOneStepLighter) {
  struct Case {
    InterWeight weight;
    QFont::Weight chinese;
  };
  // Each Inter weight maps to the system weight one step lighter; Regular and Medium both land on
  // Normal.
  const Case cases[] = {{InterWeight::Regular, QFont::Normal},
                        {InterWeight::Medium, QFont::Normal},
                        {InterWeight::Semibold, QFont::Medium},
                        {InterWeight::Bold, QFont::DemiBold}};
  for (const Case& c : cases)
    EXPECT_EQ(AppFonts::resolveText(15, c.weight, AppLanguage::chinese, having(allFaces)), system(15, c.chinese));
  // The same size and weight in English still resolve to the Inter face, so only the language
  // switches the font.
  EXPECT_EQ(AppFonts::resolveText(15, InterWeight::Semibold, AppLanguage::english, having(allFaces)),
            named("Inter-SemiBold", 15, QFont::DemiBold));
}

// The bundle folder offers one file of each kind and the user folder one known and one unknown
// face; only the .ttf/.otf files of the bundle, in any letter case, and the known user file are
// returned, in that order.
TEST(Fonts, RegistrationTakesFontFilesOfTheBundleAndKnownUserFiles) {
  QTemporaryDir bundle;
  QTemporaryDir user;
  // ASSERT inside the lambda only leaves the lambda on failure; the test goes on and fails later
  // at the comparison.
  const auto touch = [](const QTemporaryDir& dir, const char* name) {
    QFile f(dir.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  };
  touch(bundle, "Inter-Regular.TTF");
  touch(bundle, "JetBrainsMono-Medium.otf");
  touch(bundle, "notes.txt");
  touch(bundle, "Collection.ttc");
  touch(bundle, "Web.woff2");
  touch(user, "Inter-Medium.ttf");
  touch(user, "Someone-Else.ttf");
  const QStringList want{bundle.filePath("Inter-Regular.TTF"), bundle.filePath("JetBrainsMono-Medium.otf"),
                         user.filePath("Inter-Medium.ttf")};
  EXPECT_EQ(AppFonts::collectFontFiles(bundle.path(), user.path()), want);
  // Missing folders give an empty list rather than an error.
  EXPECT_EQ(AppFonts::collectFontFiles(bundle.filePath("missing"), user.filePath("missing")), QStringList());
}

TEST(Fonts, SizesAreLogicalPixelsWhateverTheScreenDpi) {
  const QFont font = AppFonts::toFont(named("Inter-Regular", 10.5, QFont::Normal));
  const qreal dpi = QGuiApplication::primaryScreen()->logicalDotsPerInchY();
  // Points × dpi / 72 gives logical pixels; at 96 dpi a 10.5 px size becomes 7.875 pt, so the
  // check holds whatever the screen reports.
  EXPECT_NEAR(font.pointSizeF() * dpi / 72, 10.5, 1e-6);
  EXPECT_EQ(font.families().value(0), "Inter");
  EXPECT_EQ(font.weight(), QFont::Normal);
  const QFont tracked = AppFonts::withTracking(AppFonts::withWeight(font, QFont::Bold), 0.3);
  EXPECT_EQ(tracked.weight(), QFont::Bold);
  EXPECT_EQ(tracked.letterSpacingType(), QFont::AbsoluteSpacing);
  // Letter spacing is stored in 1/64-pixel steps, so 0.3 can only come back within one step.
  EXPECT_NEAR(tracked.letterSpacing(), 0.3, 1.0 / 64);  // QFont keeps 1/64 steps
}

// Reads the real font files, so registerBundled must run first; the unknown name shows
// installedFace does not accept any name.
TEST(Fonts, TheShippedFacesAreFound) {
  // The build copies Debian's Inter and JetBrains Mono into the Fonts folder.
  AppFonts::registerBundled();
  for (const char* face : {"Inter-Regular", "Inter-Medium", "Inter-SemiBold", "JetBrainsMonoRoman-Medium"})
    EXPECT_TRUE(AppFonts::installedFace(face)) << face;
  EXPECT_FALSE(AppFonts::installedFace("Nonexistent-Face"));
}

TEST(Symbols, EverySymbolTheViewsNameHasAGlyph) {
  // Names taken from the views; each must be known to Symbols, either as a glyph or as a composed
  // shape.
  const char* used[] = {"shield", "bolt.shield.fill", "shield.fill", "arrow.triangle.2.circlepath", "shield.slash",
                        "exclamationmark.triangle.fill", "arrow.clockwise", "checkmark", "doc.on.doc",
                        "chevron.right", "waveform.path.ecg", "gearshape.2", "app.badge.checkmark", "sun.max.fill",
                        "moon.fill", "display", "checkmark.shield.fill", "exclamationmark.shield",
                        "shield.lefthalf.filled", "trash", "folder", "magnifyingglass", "info.circle"};
  for (const char* name : used) EXPECT_TRUE(Symbols::known(name)) << name;
  // An unknown name yields an empty string rather than a placeholder glyph.
  EXPECT_EQ(Symbols::glyph("no.such.symbol"), "");
  // A single UTF-16 unit, so the filled shield is one character of the icon font.
  EXPECT_EQ(Symbols::glyph("shield.fill").size(), 1);
  // Drawn outlined, so no single glyph of the (filled) icon font stands for it.
  EXPECT_TRUE(Symbols::composed("shield"));
  EXPECT_EQ(Symbols::glyph("shield"), "");
}

// Paints a symbol in black into a transparent image sized by Symbols::box rounded up, so nothing
// drawn is clipped by a fractional box.
QImage drawnSymbol(const QString& name, qreal size = 24) {
  const QSizeF box = Symbols::box(name, size);
  QImage image(qCeil(box.width()), qCeil(box.height()), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  Symbols::paint(painter, name, size, Qt::black);
  painter.end();
  return image;
}

// Sums each pixel's alpha as a fraction, so the result is ink measured in fully covered pixels: a
// solid 3 × 4 patch gives 12.
qreal coverage(const QImage& image) {
  qreal sum = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) sum += qAlpha(image.pixel(x, y)) / 255.0;
  return sum;
}

TEST(Symbols, EveryNameDrawsAShapeOfItsOwn) {
  const QStringList names = Symbols::names();
  std::vector<QImage> drawn;
  for (const QString& name : names) {
    drawn.push_back(drawnSymbol(name));
    // More than ten pixels' worth of ink, so every name draws something visible.
    EXPECT_GT(coverage(drawn.back()), 10) << name.toStdString();
  }
  // Compares every pair once; two names drawing identical images fail with both names.
  for (size_t i = 0; i < drawn.size(); ++i)
    for (size_t j = i + 1; j < drawn.size(); ++j)
      EXPECT_NE(drawn[i], drawn[j]) << names[int(i)].toStdString() << " looks like " << names[int(j)].toStdString();
}

TEST(Symbols, OutlinedAndMarkedShieldsDifferFromTheFilledOne) {
  const QImage filled = drawnSymbol("shield.fill");
  const QPoint middle(filled.width() / 2, filled.height() / 2);
  // The middle of the filled shield is almost opaque; the outlined one must be empty there.
  EXPECT_GT(qAlpha(filled.pixel(middle)), 200);
  // The outline keeps the filled shield's silhouette and leaves its inside empty.
  const QImage outlined = drawnSymbol("shield");
  EXPECT_EQ(qAlpha(outlined.pixel(middle)), 0);
  // The outline keeps between 15 % and 60 % of the filled shield's ink: a thin border, not a fill
  // and not nothing.
  EXPECT_LT(coverage(outlined), coverage(filled) * 0.6);
  EXPECT_GT(coverage(outlined), coverage(filled) * 0.15);
  // The left half filled: filled on the left of the middle, empty on the right.
  const QImage half = drawnSymbol("shield.lefthalf.filled");
  // Sampled three pixels either side of the middle, to keep clear of the dividing edge.
  EXPECT_GT(qAlpha(half.pixel(middle.x() - 3, middle.y())), 200);
  EXPECT_EQ(qAlpha(half.pixel(middle.x() + 3, middle.y())), 0);
  // A bolt cut out of the filled shield: less ink than the shield, more than its outline.
  const qreal cut = coverage(drawnSymbol("bolt.shield.fill"));
  // The bolt cut-out removes at least 5 % of the filled shield's ink yet leaves more than the
  // outline.
  EXPECT_LT(cut, coverage(filled) * 0.95);
  EXPECT_GT(cut, coverage(outlined));
  // The bolt inside the outline: more ink than the outline alone.
  EXPECT_GT(coverage(drawnSymbol("bolt.shield")), coverage(outlined) * 1.1);
}

TEST(Fonts, EmojiAreDrawnWithTheColourFace) {
  // The text faces carry a monochrome "⚡" that would win over the colour one.
  auto faceOf = [](const QFont& font, const QString& text) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    return runs.isEmpty() ? QString() : runs.front().rawFont().familyName();
  };
  // A lightning sign, a rocket and a flag built from two regional indicators; each must render
  // from the colour emoji face rather than a monochrome fallback.
  for (const char* emoji : {"\u26A1", "\U0001F680", "\U0001F1FA\U0001F1F8"})
    EXPECT_EQ(faceOf(AppFonts::emoji(18), QString::fromUtf8(emoji)), "Noto Color Emoji") << emoji;
}

TEST(SystemColors, LabelsAdaptToTheScheme) {
  // Primary labels are black or white at 0.85 alpha; secondary and tertiary fade further in each
  // scheme.
  EXPECT_TRUE(sameColor(SystemColors::primary(false), 0, 0, 0, 0.85f));
  EXPECT_TRUE(sameColor(SystemColors::primary(true), 1, 1, 1, 0.85f));
  EXPECT_LT(SystemColors::secondary(false).alphaF(), SystemColors::primary(false).alphaF());
  EXPECT_LT(SystemColors::tertiary(true).alphaF(), SystemColors::secondary(true).alphaF());
}

}  // namespace
}  // namespace ostrel::kit
