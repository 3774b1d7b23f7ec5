// SIGINT, SIGTERM and SIGHUP end the app the way its Quit item does, so that
// the quit steps run (the daemon is told to stop, the engine is ended) when
// the app is stopped from a terminal or by its session. The handler only
// writes to a pipe; the quit itself runs on the event loop.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>

#include "common/unique_fd.h"

namespace ostrel::ui {

class QuitOnSignal : public QObject {
 public:
  explicit QuitOnSignal(QObject* parent = nullptr);
  ~QuitOnSignal() override;

 private:
  UniqueFd read_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace ostrel::ui
