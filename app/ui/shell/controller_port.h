// The shell's narrow view of the controller: any QObject with the
// controller's QML surface (the real WarpController, or the views' stand-in
// in tests). Fields are read through their properties, actions called by
// name, and every published change reaches one signal.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include "app/services/model_enums.h"

namespace ostrel::ui {

class ControllerPort : public QObject {
  Q_OBJECT

 public:
  explicit ControllerPort(QObject* controller, QObject* parent = nullptr);

  QObject* object() const { return controller_; }

  app::WarpPhase phase() const;
  bool connecting() const { return flag("connecting"); }
  bool isConnected() const { return flag("isConnected"); }
  bool conflictBlocking() const { return flag("conflictBlocking"); }
  QString text(const char* name) const;
  bool flag(const char* name) const;

  // Calls an action without arguments; false when the object has none of that name.
  bool invoke(const char* action) const;

 signals:
  // After any change the controller publishes.
  void changed();
  void phaseChanged();

 private slots:
  void relayChange();

 private:
  QPointer<QObject> controller_;
};

}  // namespace ostrel::ui
