// The applications a user can give a per-application rule: those installed
// in the application folders and those running now, read from their bundles,
// with their icons from a small cache.
#pragma once

#include <QCache>
#include <QImage>
#include <QLocale>
#include <QString>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::app {

// A file-system path as text that is always valid UTF-8, and back. A byte
// that is no part of UTF-8 becomes the character U+F700 + byte (in U+F780 to
// U+F7FF), and so does each byte of a character of that range, so that any
// path survives JSON, the settings and the views and comes back byte for byte.
std::string pathText(std::string_view bytes);
std::string pathBytes(std::string_view text);

// What a bundle says about itself; an AppRuleItem is made from it with a new
// id, enabled, target proxy. Every field is valid UTF-8: the texts with
// U+FFFD for bytes that are not, the path in the form of pathText().
struct AppBundleInfo {
  std::string name;
  std::string bundleId;
  std::string executableName;
  std::string appPath;  // pathBytes() gives the file's own path

  bool operator==(const AppBundleInfo&) const = default;
};

struct AppCatalogueOptions {
  // Walked in this order; empty: /Applications, /System/Applications,
  // /Applications/Utilities and ~/Applications.
  std::vector<std::string> installedFolders;
  // This app's identifier; it is never listed as running. Unset: read from the
  // bundle this program runs from ("" outside a bundle).
  std::optional<std::string> ownBundleId;
  // The order of names; the system's locale when unset (English for "C").
  std::optional<QLocale> sortLocale;
  std::string procRoot = "/proc";
};

class AppRuleManager {
 public:
  static AppRuleManager& shared();

  explicit AppRuleManager(AppCatalogueOptions options = {});
  AppRuleManager(const AppRuleManager&) = delete;
  AppRuleManager& operator=(const AppRuleManager&) = delete;

  // Both block (a file-system walk, a process scan) and may run concurrently.
  std::vector<AppBundleInfo> scanInstalledApplications() const;
  std::vector<AppBundleInfo> scanRunningApplications() const;

  // Nothing when path (the file's own bytes) is no folder.
  static std::optional<AppBundleInfo> parseAppBundle(const std::string& path);

  // The application's icon, at most kIconSize pixels square; the generic
  // application icon when the bundle is gone or has none. Cached by path.
  QImage icon(const AppBundleInfo& item);

  static QImage genericIcon();
  // The folders scanInstalledApplications() walks, in its order.
  const std::vector<std::string>& installedFolders() const { return folders_; }
  static constexpr int kIconSize = 128;
  static constexpr int kIconCacheLimit = 256;

 private:
  void sortByName(std::vector<AppBundleInfo>& items) const;

  std::vector<std::string> folders_;
  std::string ownBundleId_;
  QLocale locale_;
  std::string procRoot_;
  std::mutex iconMu_;
  QCache<QString, QImage> iconCache_;
};

}  // namespace ostrel::app
