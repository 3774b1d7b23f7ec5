// The controller's fields that the status card and the overview panel both
// read, with the derived language and the scheme: the base of their
// presenters. Enumerations arrive as integers in declared order.
#pragma once

#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/services/model_enums.h"
#include "app/ui/kit/presenter.h"

namespace ostrel::window {

// Every property shares the one changed signal, so setting any field makes QML re-read all of this
// presenter's bindings; each setter goes through assign.
class ConnectionPresenter : public kit::Presenter {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int phase READ phase WRITE setPhase NOTIFY changed)
  Q_PROPERTY(bool connecting READ connecting WRITE setConnecting NOTIFY changed)
  Q_PROPERTY(bool isConnected READ isConnected WRITE setIsConnected NOTIFY changed)
  Q_PROPERTY(int connectionMode READ connectionMode WRITE setConnectionMode NOTIFY changed)
  Q_PROPERTY(QString exitIp READ exitIp WRITE setExitIp NOTIFY changed)
  Q_PROPERTY(QString exitLoc READ exitLoc WRITE setExitLoc NOTIFY changed)
  Q_PROPERTY(QString exitColo READ exitColo WRITE setExitColo NOTIFY changed)
  Q_PROPERTY(QString exitWarp READ exitWarp WRITE setExitWarp NOTIFY changed)
  Q_PROPERTY(int language READ language WRITE setLanguage NOTIFY changed)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)

 public:
  using Presenter::Presenter;

  // The enums come back as their integers in declared order, the same numbering the setters take,
  // so setPhase(phase()) keeps the phase.
  int phase() const { return int(phase_); }
  void setPhase(int v);
  bool connecting() const { return connecting_; }
  void setConnecting(bool v) { assign(connecting_, v); }
  bool isConnected() const { return isConnected_; }
  void setIsConnected(bool v) { assign(isConnected_, v); }
  int connectionMode() const { return int(mode_); }
  void setConnectionMode(int v);
  QString exitIp() const { return exitIp_; }
  void setExitIp(const QString& v) { assign(exitIp_, v); }
  QString exitLoc() const { return exitLoc_; }
  void setExitLoc(const QString& v) { assign(exitLoc_, v); }
  QString exitColo() const { return exitColo_; }
  void setExitColo(const QString& v) { assign(exitColo_, v); }
  QString exitWarp() const { return exitWarp_; }
  void setExitWarp(const QString& v) { assign(exitWarp_, v); }
  int language() const { return int(language_); }
  void setLanguage(int v);
  bool dark() const { return dark_; }
  void setDark(bool v) { assign(dark_, v); }

  // The controller's value of an exit field before any probe.
  static QString placeholder() { return QString(QChar(0x2014)); }

 protected:
  // Protected so that the status card's and the overview's presenters built on this one read the
  // fields directly; the phase starts as disconnected.
  app::WarpPhase phase_ = app::WarpPhase::disconnected;
  bool connecting_ = false;
  bool isConnected_ = false;
  app::ConnectionMode mode_ = app::ConnectionMode::socks;
  // Each exit field starts as the placeholder, the controller's own value before any probe, so the
  // view reads the same either way.
  QString exitIp_ = placeholder();
  QString exitLoc_ = placeholder();
  QString exitColo_ = placeholder();
  QString exitWarp_ = placeholder();
  // English and a light scheme until the controller sets them.
  app::AppLanguage language_ = app::AppLanguage::english;
  bool dark_ = false;
};

}  // namespace ostrel::window
