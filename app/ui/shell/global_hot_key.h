// Option+M anywhere on the desktop: on X11 a passive grab of Alt+M on the root
// window, made through Qt's own connection, in four variants so that
// CapsLock and NumLock do not defeat it. Presses arrive through a native
// event filter on the main thread, which only schedules the action on the
// event loop. A refused grab (another client holds the key) leaves one log
// line and the app runs without the hot key; a failed install is not tried
// again. On a platform other than X11 there is nothing to grab.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>

#include <cstdint>
#include <functional>
#include <optional>

namespace ostrel::ui {

class GlobalHotKey : public QAbstractNativeEventFilter {
 public:
  // The X11 counterparts of the key and its modifier.
  static constexpr uint32_t kKeysymM = 0x6d;       // XK_m
  static constexpr uint16_t kModifierAlt = 0x0008;  // Mod1Mask

  // The process's one hot key, made on first use.
  static GlobalHotKey& shared();

  GlobalHotKey() = default;
  ~GlobalHotKey() override;
  GlobalHotKey(const GlobalHotKey&) = delete;
  GlobalHotKey& operator=(const GlobalHotKey&) = delete;

  // Installs the filter and grabs the key; onPressed runs on the event loop
  // after each press. Does nothing while installed.
  void install(std::function<void()> onPressed);
  // Ungrabs the key and removes the filter; nothing when not installed.
  void uninstall();

  bool installed() const { return installed_; }
  bool registered() const { return hotKeyRef_.has_value(); }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  void handlePressed();
  // The grab's status: 0, or the X error code (-1 without an X connection or
  // a keycode for the key).
  int registerHotKey();
  void unregisterHotKey();

  std::optional<uint8_t> hotKeyRef_;  // the grabbed keycode
  bool handlerRef_ = false;            // the filter is installed
  bool installed_ = false;
  std::function<void()> onPressed_;
};

}  // namespace ostrel::ui
