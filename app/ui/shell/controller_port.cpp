/*
 * Wraps any controller object through Qt's meta-object system: it reads properties by name,
 * invokes actions by name and funnels every notify signal into one changed signal.
 */
#include "app/ui/shell/controller_port.h"

#include <QMetaMethod>
#include <QMetaProperty>

namespace ostrel::ui {

ControllerPort::ControllerPort(QObject* controller, QObject* parent) : QObject(parent), controller_(controller) {
  if (!controller) return;
  const QMetaObject* meta = controller->metaObject();
  QMetaMethod relay = metaObject()->method(metaObject()->indexOfSlot("relayChange()"));
  QMetaMethod phase = metaObject()->method(metaObject()->indexOfSignal("phaseChanged()"));
  // Starts at propertyOffset, so only properties declared by the controller's own class are
  // watched, not QObject's. UniqueConnection keeps a signal shared by several properties from
  // firing changed twice.
  for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
    QMetaProperty p = meta->property(i);
    if (!p.hasNotifySignal()) continue;
    connect(controller, p.notifySignal(), this, relay, Qt::UniqueConnection);
    if (qstrcmp(p.name(), "phase") == 0) connect(controller, p.notifySignal(), this, phase);
  }
}

void ControllerPort::relayChange() { emit changed(); }

app::WarpPhase ControllerPort::phase() const {
  int raw = controller_ ? controller_->property("phase").toInt() : 0;
  // A missing controller reads as 0, and any value outside the enum's range reads as disconnected.
  if (raw < 0 || raw > static_cast<int>(app::WarpPhase::error)) return app::WarpPhase::disconnected;
  return static_cast<app::WarpPhase>(raw);
}

QString ControllerPort::text(const char* name) const {
  return controller_ ? controller_->property(name).toString() : QString();
}

bool ControllerPort::flag(const char* name) const { return controller_ && controller_->property(name).toBool(); }

bool ControllerPort::invoke(const char* action) const {
  // Runs the action synchronously on the calling thread; a controller that no longer exists
  // answers false.
  return controller_ && QMetaObject::invokeMethod(controller_, action, Qt::DirectConnection);
}

}  // namespace ostrel::ui
