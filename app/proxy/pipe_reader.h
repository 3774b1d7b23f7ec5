// PipeReader: a thread that reads a pipe's reading end and hands every chunk
// to a handler, as it arrives (a line may be split over two chunks). stop()
// wakes and joins the thread even while a writer keeps the pipe open.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "common/event.h"
#include "common/unique_fd.h"

namespace ostrel::app {

class PipeReader {
 public:
  using ChunkHandler = std::function<void(std::string_view chunk)>;

  // Starts reading at once; the handler runs on the reader's thread.
  PipeReader(UniqueFd readEnd, ChunkHandler handler);
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // No handler call runs or starts once this returns.
  void stop();
  // Waits at most limit until every writer has closed the pipe and the last
  // chunk has been handled; true when that happened.
  bool waitEnd(std::chrono::milliseconds limit) const;

 private:
  void run();

  UniqueFd fd_;
  UniqueFd wake_;
  ChunkHandler handler_;
  OneShot ended_;
  std::thread thread_;
};

}  // namespace ostrel::app
