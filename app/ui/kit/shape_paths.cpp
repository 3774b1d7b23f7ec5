/*
 * Emits an SVG-style path string of M, L, C and Z commands for a rounded rectangle. It walks
 * clockwise in y-down coordinates from the top edge through the four corners. Each corner is a
 * straight edge stopping reach before the corner point, followed by cubic segments placed by Step
 * distances along the incoming and outgoing edges.
 */
#include "app/ui/kit/shape_paths.h"

#include <QPointF>

#include <algorithm>
#include <array>

namespace ostrel::kit {

namespace {

// Distances (in radii) back along the incoming edge and out along the next one.
struct Step {
  double back;
  double out;
};
struct Segment {
  Step c1, c2, end;
};
// How far, in radii, the continuous corner reaches along each edge. It is both the last end step
// and the point where the straight edge stops.
constexpr double extent = 1.52866;
constexpr std::array<Segment, 3> continuousCorner{{
    {{1.08849, 0}, {0.86840, 0.02169}, {0.63149, 0.07491}},
    {{0.37282, 0.16906}, {0.16906, 0.37282}, {0.07491, 0.63149}},
    {{0.02169, 0.86840}, {0, 1.08849}, {0, extent}},
}};
// A quarter circle as one cubic.
constexpr double kappa = 0.5522847498;
constexpr std::array<Segment, 1> circularCorner{{{{1 - kappa, 0}, {0, 1 - kappa}, {0, 1}}}};

QString num(double v) { return QString::number(v, 'f', 3); }
QString pt(const QPointF& p) { return num(p.x()) + ' ' + num(p.y()); }

struct Corner {
  QPointF at;
  QPointF in;   // direction of travel along the incoming edge
  QPointF out;  // direction of travel along the outgoing edge
};

template <size_t N>
QString corner(const Corner& c, const std::array<Segment, N>& segments, double r) {
  // A step's back distance is measured against the incoming direction and its out distance along
  // the outgoing one, both scaled by r.
  const auto place = [&](const Step& s) { return c.at - c.in * (s.back * r) + c.out * (s.out * r); };
  QString path;
  for (const Segment& s : segments) path += " C " + pt(place(s.c1)) + ' ' + pt(place(s.c2)) + ' ' + pt(place(s.end));
  return path;
}

template <size_t N>
QString roundedRect(double w, double h, double r, double reach, double o, const std::array<Segment, N>& segments) {
  const std::array<Corner, 4> corners{{
      {{o + w, o}, {1, 0}, {0, 1}},
      {{o + w, o + h}, {0, 1}, {-1, 0}},
      {{o, o + h}, {-1, 0}, {0, -1}},
      {{o, o}, {0, -1}, {1, 0}},
  }};
  QString path = "M " + pt({o + reach, o});
  for (const Corner& c : corners) {
    path += " L " + pt(c.at - c.in * reach);
    path += corner(c, segments, r);
  }
  return path + " Z";
}

}  // namespace

QString continuousRoundedRect(qreal width, qreal height, qreal radius, qreal offset) {
  const double w = std::max<qreal>(width, 0);
  const double h = std::max<qreal>(height, 0);
  const double half = std::min(w, h) / 2;
  const double r = std::clamp<double>(radius, 0, half);
  // Example: height 30 with radius 6 reaches 6 × 1.52866 ≈ 9.17, within the half of 15, so the
  // continuous corner is used. Radius 15 would reach about 22.9, so it falls back to quarter
  // circles.
  if (r * extent <= half) return roundedRect(w, h, r, r * extent, offset, continuousCorner);
  return roundedRect(w, h, r, r, offset, circularCorner);
}

}  // namespace ostrel::kit
