// Base of the kit's presenters: the C++ side of a component that holds every
// rule the component encodes (colours, geometry, texts, enablement) so that
// its QML only binds. Inputs are written properties; every output is
// re-read on the one `changed` signal.
#pragma once

#include <QObject>

namespace ostrel::kit {

class Presenter : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 signals:
  void changed();

 protected:
  template <class T>
  void assign(T& field, const T& value) {
    if (field == value) return;
    field = value;
    emit changed();
  }
};

// A presenter of a control with a hover look. The hover state is written only
// when the pointer enters or leaves, and only an enabled control becomes
// hovered; a control disabled under the pointer keeps its state until the
// pointer moves out or in again.
class HoverablePresenter : public Presenter {
  Q_OBJECT
  Q_PROPERTY(bool pointerInside READ pointerInside WRITE setPointerInside NOTIFY changed)
  Q_PROPERTY(bool hovering READ hovering NOTIFY changed)

 public:
  using Presenter::Presenter;

  bool pointerInside() const { return pointerInside_; }
  void setPointerInside(bool inside) {
    if (pointerInside_ == inside) return;
    pointerInside_ = inside;
    hovering_ = inside && hoverAllowed();
    emit changed();
  }
  bool hovering() const { return hovering_; }

 protected:
  virtual bool hoverAllowed() const = 0;

 private:
  bool pointerInside_ = false;
  bool hovering_ = false;
};

}  // namespace ostrel::kit
