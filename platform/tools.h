// The system tool table: every outside program the system runs is found here
// by its name. On macOS the names map to the system's own tools. On Linux the
// macOS-only tools map to our stand-ins in libexec/ostrel next to bin/, never
// to a Linux program of the same name (net-tools' route accepts some macOS
// argument lists and deletes real routes with them).
//
// OSTREL_TOOLS_DIR names a folder whose programs replace the table's entries
// (tests use it for fake tools); OSTREL_STANDIN_DIR moves the stand-ins.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace ostrel::platform {

class ToolTable {
 public:
  // The table of this process, built once from the environment.
  static const ToolTable& system();
  // A table built from explicit folders (tests).
  ToolTable(std::string standinDir, std::string overrideDir);

  // Absolute path of the tool, or the bare name for a tool the table does not
  // know (found through PATH then).
  std::string path(std::string_view tool) const;
  const std::string& standinDir() const { return standinDir_; }

 private:
  std::string standinDir_;
  std::string overrideDir_;
  std::map<std::string, std::string, std::less<>> paths_;
};

inline std::string toolPath(std::string_view tool) { return ToolTable::system().path(tool); }

// Folder of the running executable (from /proc/self/exe).
std::string executableDir();

}  // namespace ostrel::platform
