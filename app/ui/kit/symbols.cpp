#include "app/ui/kit/symbols.h"

#include <QPainterPath>
#include <QRawFont>

#include <array>

#include "app/ui/kit/app_fonts.h"

namespace ostrel::kit {

namespace {

// How a symbol is made of the font's glyphs.
enum class Shape {
  glyph,             // the glyph as it is
  outlined,          // only the glyph's edge, as the platform's unfilled symbols
  leftHalfFilled,    // the edge, and the left half filled
  markCutOut,        // the glyph with the mark cut out of it
  outlinedWithMark,  // the edge with the mark inside
};

struct Symbol {
  const char* name;
  char16_t glyph;  // Material Icons code point (its own name in the comment)
  Shape shape = Shape::glyph;
  char16_t mark = 0;
};

constexpr char16_t shieldGlyph = 0xe9e0;  // shield
constexpr char16_t boltGlyph = 0xea0b;    // bolt

// Where Material Icons has no exact twin, the nearest shape that keeps the meaning.
constexpr std::array table{
    Symbol{"app.badge.checkmark", 0xe5c3},                                       // apps
    Symbol{"arrow.clockwise", 0xe5d5},                                           // refresh
    Symbol{"arrow.down.circle.fill", 0xf181},                                    // arrow_circle_down
    Symbol{"arrow.triangle.2.circlepath", 0xe627},                               // sync
    Symbol{"arrow.triangle.swap", 0xe8d4},                                       // swap_horiz
    Symbol{"arrow.up.circle.fill", 0xf182},                                      // arrow_circle_up
    Symbol{"bolt.fill", boltGlyph},                                              // bolt
    Symbol{"bolt.horizontal.circle", 0xe932},                                    // offline_bolt
    Symbol{"bolt.shield", shieldGlyph, Shape::outlinedWithMark, boltGlyph},      // shield + bolt
    Symbol{"bolt.shield.fill", shieldGlyph, Shape::markCutOut, boltGlyph},       // shield - bolt
    Symbol{"checkmark", 0xe5ca},                                                 // check
    Symbol{"checkmark.circle.fill", 0xe86c},                                     // check_circle
    Symbol{"checkmark.shield.fill", 0xe8e8},                                     // verified_user
    Symbol{"chevron.down", 0xe5cf},                                              // expand_more
    Symbol{"chevron.right", 0xe5cc},                                             // chevron_right
    Symbol{"chevron.up.chevron.down", 0xe5d7},                                   // unfold_more
    Symbol{"display", 0xef5b},                                                   // monitor
    Symbol{"doc.on.doc", 0xe14d},                                                // content_copy
    Symbol{"exclamationmark.shield", shieldGlyph, Shape::outlinedWithMark, 0xe645},  // shield + priority_high
    Symbol{"exclamationmark.triangle.fill", 0xe002},                             // warning
    Symbol{"folder", 0xe2c7, Shape::outlined},                                   // folder, unfilled
    Symbol{"gearshape.2", 0xe8b8},                                               // settings
    Symbol{"info.circle", 0xe88f},                                               // info_outline
    Symbol{"list.bullet.rectangle.portrait", 0xe0ee},                            // list_alt
    Symbol{"magnifyingglass", 0xe8b6},                                           // search
    Symbol{"moon.fill", 0xe51c},                                                 // dark_mode
    Symbol{"network", 0xe894},                                                   // language (a globe)
    Symbol{"network.badge.shield.half.filled", 0xe62f},                          // vpn_lock
    Symbol{"paintpalette.fill", 0xe40a},                                         // palette
    Symbol{"paperplane", 0xe163, Shape::outlined},                               // send, unfilled
    Symbol{"paperplane.fill", 0xe163},                                           // send
    Symbol{"shield", shieldGlyph, Shape::outlined},                              // shield, unfilled
    Symbol{"shield.checkered", 0xe32a},                                          // security
    Symbol{"shield.fill", shieldGlyph},                                          // shield
    Symbol{"shield.lefthalf.filled", shieldGlyph, Shape::leftHalfFilled},        // shield, left half
    Symbol{"shield.slash", 0xe9d4},                                              // remove_moderator
    Symbol{"sun.max.fill", 0xe518},                                              // light_mode
    Symbol{"timer", 0xe425},                                                     // timer
    Symbol{"tray.and.arrow.down.fill", 0xf090},                                  // download
    Symbol{"trash", 0xe92e},                                                     // delete_outline
    Symbol{"waveform.path.ecg", 0xeaa2},                                         // monitor_heart
    Symbol{"xmark", 0xe5cd},                                                     // close
    Symbol{"xmark.circle.fill", 0xe5c9},                                         // cancel
};

const Symbol* find(const QString& name) {
  for (const Symbol& s : table)
    if (name == QLatin1String(s.name)) return &s;
  return nullptr;
}

QRawFont rawFont(qreal size) {
  QRawFont raw = QRawFont::fromFont(Symbols::font(size));
  raw.setPixelSize(size);
  return raw;
}

// The glyph's outline in the Text box: origin at the top left, baseline at the ascent.
QPainterPath glyphPath(const QRawFont& raw, char16_t codePoint) {
  const QList<quint32> indexes = raw.glyphIndexesForString(QString(QChar(codePoint)));
  if (indexes.isEmpty() || indexes.front() == 0) return {};
  QPainterPath path = raw.pathForGlyph(indexes.front());
  path.translate(0, raw.ascent());
  return path;
}

// A mark set inside the base glyph, centred a little above the middle of its
// bounds, where a shield is widest.
QPainterPath markPath(const QRawFont& raw, const QPainterPath& base, char16_t codePoint, qreal scale) {
  QPainterPath mark = glyphPath(raw, codePoint);
  if (mark.isEmpty() || base.isEmpty()) return {};
  const QRectF b = base.boundingRect();
  const QRectF m = mark.boundingRect();
  const qreal factor = scale * b.height() / m.height();
  QTransform t;
  t.translate(b.center().x(), b.center().y() - 0.04 * b.height());
  t.scale(factor, factor);
  t.translate(-m.center().x(), -m.center().y());
  return t.map(mark);
}

// The glyph's edge inside it: a stroke twice the line's width, less what
// lies outside the glyph.
void strokeEdge(QPainter& p, const QPainterPath& path, qreal line, const QBrush& brush) {
  p.strokePath(path, QPen(brush, 2 * line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  QPainterPath outside;
  outside.setFillRule(Qt::OddEvenFill);
  outside.addRect(path.boundingRect().adjusted(-2 * line, -2 * line, 2 * line, 2 * line));
  outside.addPath(path);
  p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
  p.fillPath(outside, Qt::black);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

}  // namespace

QString Symbols::glyph(const QString& name) {
  const Symbol* s = find(name);
  if (!s || s->shape != Shape::glyph) return {};
  return QString(QChar(s->glyph));
}

bool Symbols::known(const QString& name) { return find(name) != nullptr; }

bool Symbols::composed(const QString& name) {
  const Symbol* s = find(name);
  return s && s->shape != Shape::glyph;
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

QSizeF Symbols::box(const QString& name, qreal size) {
  const Symbol* s = find(name);
  QRawFont raw = rawFont(size);
  const qreal height = raw.ascent() + raw.descent();
  if (!s) return {0, height};
  const QList<quint32> indexes = raw.glyphIndexesForString(QString(QChar(s->glyph)));
  const qreal advance = indexes.isEmpty() ? 0 : raw.advancesForGlyphIndexes(indexes).front().x();
  return {advance, height};
}

void Symbols::paint(QPainter& p, const QString& name, qreal size, const QBrush& brush) {
  const Symbol* s = find(name);
  if (!s || size <= 0) return;
  const QRawFont raw = rawFont(size);
  const QPainterPath base = glyphPath(raw, s->glyph);
  // Material's own outlined icons draw their edges 2 of 24 units wide.
  const qreal line = size * 2 / 24;
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  switch (s->shape) {
    case Shape::glyph:
      p.fillPath(base, brush);
      break;
    case Shape::outlined:
      strokeEdge(p, base, line, brush);
      break;
    case Shape::leftHalfFilled: {
      strokeEdge(p, base, line, brush);
      const QRectF b = base.boundingRect();
      p.setClipRect(QRectF(b.left(), b.top(), b.width() / 2, b.height()));
      p.fillPath(base, brush);
      break;
    }
    case Shape::markCutOut:
      p.fillPath(base, brush);
      p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
      p.fillPath(markPath(raw, base, s->mark, 0.62), Qt::black);
      break;
    case Shape::outlinedWithMark:
      strokeEdge(p, base, line, brush);
      p.fillPath(markPath(raw, base, s->mark, 0.5), brush);
      break;
  }
  p.restore();
}

}  // namespace ostrel::kit
