// The rules of the exit gateway panel: one card per gateway in the order of
// the gateway list with its selection look and latency badge, the header
// buttons' states and the texts in both languages.
#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include "app/ui/kit/presenter.h"
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <optional>

#include "app/services/model_enums.h"

namespace ostrel::ui::panels {

enum class LatencyBadge { probing, none, unreachable, latency };

struct BadgeLook {
  LatencyBadge kind = LatencyBadge::none;
  QString text;
  QColor foreground;
  QColor background;
  QColor dot;      // only unreachable and latency have one
  QColor outline;  // only latency has one
  QFont font;
};

class ExitRegionPresenter : public kit::Presenter {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int language MEMBER language_ WRITE setLanguage NOTIFY changed)
  Q_PROPERTY(bool dark MEMBER dark_ WRITE setDark NOTIFY changed)
  Q_PROPERTY(int nat64Gateway MEMBER nat64Gateway_ WRITE setNat64Gateway NOTIFY changed)
  Q_PROPERTY(QVariantMap exitProbes MEMBER exitProbes_ WRITE setExitProbes NOTIFY changed)
  Q_PROPERTY(bool exitLatencyProbing MEMBER exitLatencyProbing_ WRITE setExitLatencyProbing NOTIFY changed)

  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QFont titleFont READ titleFont NOTIFY changed)
  Q_PROPERTY(QString fastestTitle READ fastestTitle NOTIFY changed)
  Q_PROPERTY(bool fastestDisabled READ fastestDisabled NOTIFY changed)
  Q_PROPERTY(QString testAllTitle READ testAllTitle NOTIFY changed)
  Q_PROPERTY(QVariant testAllSymbol READ testAllSymbol NOTIFY changed)
  Q_PROPERTY(bool testAllBusy READ testAllBusy NOTIFY changed)
  Q_PROPERTY(qreal dividerOpacity READ dividerOpacity NOTIFY changed)
  Q_PROPERTY(QString footer READ footer CONSTANT)
  // One map per gateway, in list order; see card().
  Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)

 public:
  using kit::Presenter::Presenter;

  void setLanguage(int v) { assign(language_, v); }
  void setDark(bool v) { assign(dark_, v); }
  void setNat64Gateway(int v) { assign(nat64Gateway_, v); }
  void setExitProbes(const QVariantMap& v) { assign(exitProbes_, v); }
  void setExitLatencyProbing(bool v) { assign(exitLatencyProbing_, v); }

  QString title() const;
  QFont titleFont() const;
  QString fastestTitle() const;
  bool fastestDisabled() const { return exitProbes_.isEmpty(); }
  QString testAllTitle() const;
  QVariant testAllSymbol() const;
  bool testAllBusy() const { return exitLatencyProbing_; }
  qreal dividerOpacity() const { return dark_ ? 0.08 : 0.18; }
  static QString footer();
  QVariantList cards() const;

  // The gateway's entry in the latency map, if any.
  std::optional<int> latency(app::NAT64Gateway gateway) const;
  BadgeLook badge(std::optional<int> rtt) const;
  QVariantMap card(app::NAT64Gateway gateway) const;
  static QColor tierColor(int milliseconds);
  static QString flag(app::NAT64Gateway gateway);

 private:
  QFont languageFont(qreal size, int englishWeight, int chineseWeight) const;

  int language_ = 0;
  bool dark_ = false;
  int nat64Gateway_ = 0;
  QVariantMap exitProbes_;
  bool exitLatencyProbing_ = false;
};

}  // namespace ostrel::ui::panels
