/*
 * Grabs Alt+M on the X11 root window through Qt's xcb connection and watches raw xcb events for
 * the press. install adds the filter first and then the grab; uninstall undoes them in reverse
 * order. installed_, handlerRef_ and hotKeyRef_ record which of these steps took effect. A
 * matching press is consumed and its action is posted to the event loop.
 */
#include "app/ui/shell/global_hot_key.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <cstdlib>
#include <memory>

#include "app/ui/shell/x11_connection.h"

namespace ostrel::ui {

namespace {

// The lock modifiers a grab must not depend on: CapsLock, NumLock (Mod2).
constexpr uint16_t kLockVariants[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
// The modifiers that make a combination different from Option+M.
constexpr uint16_t kSignificant = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

xcb_window_t rootWindow(xcb_connection_t* c) { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }

// Scans every keysym column of every keycode from the server's minimum to its maximum and returns
// the first keycode that carries keysym; with a minimum of 8 and a maximum of 255 that is 248
// keycodes.
std::optional<uint8_t> keycodeFor(xcb_connection_t* c, uint32_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  uint8_t first = setup->min_keycode;
  int count = setup->max_keycode - first + 1;
  XcbReply<xcb_get_keyboard_mapping_reply_t> map(
      xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, static_cast<uint8_t>(count)), nullptr));
  if (!map) return std::nullopt;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
  int per = map->keysyms_per_keycode;
  for (int k = 0; k < count; ++k)
    for (int i = 0; i < per; ++i)
      if (syms[k * per + i] == keysym) return static_cast<uint8_t>(first + k);
  return std::nullopt;
}

}  // namespace

GlobalHotKey& GlobalHotKey::shared() {
  static GlobalHotKey hotKey;
  return hotKey;
}

GlobalHotKey::~GlobalHotKey() {
  // The shared one outlives the application object; its grabs went with the connection.
  if (installed_ && QCoreApplication::instance()) uninstall();
}

void GlobalHotKey::install(std::function<void()> onPressed) {
  if (installed_) return;
  installed_ = true;
  onPressed_ = std::move(onPressed);
  QCoreApplication::instance()->installNativeEventFilter(this);
  handlerRef_ = true;
  // A failed grab only logs. The filter stays installed but hotKeyRef_ stays empty, so the filter
  // passes every event on.
  if (int status = registerHotKey(); status != 0)
    qWarning("Ostrel: RegisterEventHotKey(Option+M) failed: %d", status);
}

void GlobalHotKey::uninstall() {
  if (!installed_) return;
  installed_ = false;
  if (hotKeyRef_) unregisterHotKey();
  hotKeyRef_.reset();
  if (handlerRef_) QCoreApplication::instance()->removeNativeEventFilter(this);
  handlerRef_ = false;
}

int GlobalHotKey::registerHotKey() {
  xcb_connection_t* c = qtXcbConnection();
  if (!c) return -1;
  std::optional<uint8_t> keycode = keycodeFor(c, kKeysymM);
  if (!keycode) return -1;
  xcb_window_t root = rootWindow(c);
  int status = 0;
  for (uint16_t lock : kLockVariants) {
    xcb_void_cookie_t cookie = xcb_grab_key_checked(c, 1, root, kModifierAlt | lock, *keycode, XCB_GRAB_MODE_ASYNC,
                                                    XCB_GRAB_MODE_ASYNC);
    XcbReply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
    // Keeps the first error of the four grabs; every variant is still attempted before deciding.
    if (error && status == 0) status = error->error_code;
  }
  if (status != 0) {
    // A partial grab would answer only with some lock keys on: drop it all.
    for (uint16_t lock : kLockVariants) xcb_ungrab_key(c, *keycode, root, kModifierAlt | lock);
    xcb_flush(c);
    return status;
  }
  // Recorded only after all four grabs succeed; uninstall ungrabs only when this is set.
  hotKeyRef_ = *keycode;
  return 0;
}

void GlobalHotKey::unregisterHotKey() {
  xcb_connection_t* c = qtXcbConnection();
  if (!c) return;
  xcb_window_t root = rootWindow(c);
  // Needs hotKeyRef_ to be set; uninstall calls this only in that case.
  for (uint16_t lock : kLockVariants) xcb_ungrab_key(c, *hotKeyRef_, root, kModifierAlt | lock);
  xcb_flush(c);
}

bool GlobalHotKey::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (!hotKeyRef_ || eventType != "xcb_generic_event_t") return false;
  auto* event = static_cast<xcb_generic_event_t*>(message);
  // The mask drops the high bit that xcb sets on events sent by another client, so synthetic
  // presses match too.
  if ((event->response_type & 0x7f) != XCB_KEY_PRESS) return false;
  auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
  // Only Shift, Control, Alt and Super are compared, and Alt must be the only one of them: Alt+M
  // with CapsLock on matches, while Alt+Shift+M is passed on.
  if (press->detail != *hotKeyRef_ || (press->state & kSignificant) != kModifierAlt) return false;
  handlePressed();
  return true;
}

void GlobalHotKey::handlePressed() {
  if (!onPressed_) return;
  // Deferred so the action runs outside the native filter, on the application object's thread.
  QTimer::singleShot(0, QCoreApplication::instance(), onPressed_);
}

}  // namespace ostrel::ui
