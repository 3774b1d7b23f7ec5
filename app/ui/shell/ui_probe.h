// A window probe for the whole-system test, on only when OSTREL_UI_PROBE
// names a socket path: one request line, one JSON answer line, read from the
// live QML of the main window. It never acts on the window (the test clicks
// with real input events); it tells where an item is and what it shows.
//
//   window        {"shown", "x", "y", "w", "h"}: the content's place on the screen
//   item A/B/C    {"found", "x", "y", "w", "h", "visible", "enabled", "text"}: the
//                 item named C inside B inside A (objectNames, depth first), its
//                 rectangle in window coordinates
//   prop A/B/C N  {"found", "value"}: the item's property N as text
//   grab FILE     {"ok"}: the window's current frame as a PNG
#pragma once

#include <QLocalServer>
#include <QObject>

#include <memory>

namespace ostrel::ui {

class UiProbe : public QObject {
 public:
  // Listens only when OSTREL_UI_PROBE is set; otherwise does nothing.
  explicit UiProbe(QObject* parent = nullptr);
  ~UiProbe() override;

 private:
  void serve();

  std::unique_ptr<QLocalServer> server_;
};

}  // namespace ostrel::ui
