// Helpers shared by the kit's presenter tests.
#pragma once

#include <QColor>

#include <gtest/gtest.h>

#include <cmath>

#include "app/ui/kit/app_chrome.h"

namespace ostrel::kit {

// Compares the four channels as floats and passes only when each differs by at most eps; a failure
// prints both colours as #AARRGGBB so the wrong channel is easy to spot.
inline ::testing::AssertionResult colorIs(const QColor& got, const QColor& want) {
  // A little more than one 8-bit step, so a colour rounded to 0–255 still equals its float target.
  constexpr float eps = 1.5f / 255;
  if (std::abs(got.redF() - want.redF()) <= eps && std::abs(got.greenF() - want.greenF()) <= eps &&
      std::abs(got.blueF() - want.blueF()) <= eps && std::abs(got.alphaF() - want.alphaF()) <= eps)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got.name(QColor::HexArgb).toStdString() << ", want "
                                       << want.name(QColor::HexArgb).toStdString();
}

// White and black at a given alpha, for building expected colours in assertions.
inline QColor white(float a) { return QColor::fromRgbF(1, 1, 1, a); }
inline QColor black(float a) { return QColor::fromRgbF(0, 0, 0, a); }

}  // namespace ostrel::kit
