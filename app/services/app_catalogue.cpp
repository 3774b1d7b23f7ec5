/*
 * Lists the applications a user can pick for a per-application rule. One source walks the
 * configured folders for .app bundles; the other takes the running regular applications from a
 * process scan. Each bundle's Info.plist is read into UTF-8 fields, and its path is kept in
 * pathText() form so that pathBytes() can restore it. Results are sorted by locale collation,
 * ignoring case and comparing numbers by value. Icons come from the bundle's Resources, scaled to
 * kIconSize, with a drawn generic fallback, and sit in a cache guarded by a mutex and keyed by
 * path text.
 */
#include "app/services/app_catalogue.h"

#include <sys/stat.h>

#include <QCollator>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <set>

#include "app/services/info_plist.h"
#include "app/services/running_applications.h"
#include "app/services/user_paths.h"
#include "common/text.h"
#include "platform/tools.h"

namespace ostrel::app {

namespace fs = std::filesystem;

namespace {

// A dot in first place marks a hidden name, not an extension: ".app" gives "", while "Foo.APP"
// gives "app".
std::string extensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string() : toLower(name.substr(dot + 1));
}

std::string withoutExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

// A lone "/" is kept as it is; "/Applications//" becomes "/Applications", so paths joined under it
// match those from other walks.
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool isFolder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Folders the Finder shows as one file; a walk lists them but never enters.
bool isPackageExtension(const std::string& ext) {
  static const std::set<std::string, std::less<>> kPackages = {
      "app", "appex", "bundle", "framework", "kext", "mpkg", "pkg", "plugin", "prefpane", "xpc"};
  return kPackages.contains(ext);
}

// Every entry under folder in pre-order, hidden entries and package contents
// left out, symbolic links listed but not followed; unreadable folders skipped.
void walk(const fs::path& folder, const std::function<void(const std::string&)>& visit) {
  // Entries are sorted before any visit, so the pre-order does not depend on the order the
  // directory returns them. A failed increment stops the listing, but the entries already gathered
  // are still visited.
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->path().filename().string().starts_with('.')) entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    std::string path = entry.path().string();
    visit(path);
    std::error_code sec;
    // Packages are listed but never entered, so an .app nested inside another bundle is never
    // reported.
    if (entry.is_directory(sec) && !entry.is_symlink(sec) && !isPackageExtension(extensionOf(baseName(path))))
      walk(entry.path(), visit);
  }
}

// The system's locale, unless it is "C": collation ignores numbers there.
QLocale defaultSortLocale() {
  QLocale system = QLocale::system();
  return system.language() == QLocale::C ? QLocale(QLocale::English, QLocale::UnitedStates) : system;
}

std::string ownBundleIdentifier() {
  // Outside a bundle the path is empty, and the result is "" without reading any plist.
  std::string bundle = bundleOfExecutable(joinPath(platform::executableDir(), "x"));
  return bundle.empty() ? "" : InfoPlist::ofBundle(bundle).text("CFBundleIdentifier").value_or("");
}

std::vector<std::string> defaultFolders() {
  return {"/Applications", "/System/Applications", "/Applications/Utilities", joinPath(homeFolder(), "Applications")};
}

// The bundle's icon file in Contents/Resources ("" when it names none that
// exists); a name without extension means an .icns file.
std::string iconFileOf(const std::string& bundlePath) {
  auto name = InfoPlist::ofBundle(bundlePath).text("CFBundleIconFile");
  // A name containing '/' is refused, so the icon file stays inside Contents/Resources. "AppIcon"
  // becomes Contents/Resources/AppIcon.icns, while "icon.png" is used as it is.
  if (!name || name->empty() || name->find('/') != std::string::npos) return "";
  std::string file = joinPath(bundlePath, "Contents/Resources/" + (extensionOf(*name).empty() ? *name + ".icns" : *name));
  return exists(file) && !isFolder(file) ? file : "";
}

QImage loadIcon(const std::string& file) {
  const QSize limit(AppRuleManager::kIconSize, AppRuleManager::kIconSize);
  QImageReader reader(QString::fromStdString(file));
  // With KeepAspectRatio, a 1024×512 source is decoded at 128×64. The second scaling below covers
  // formats that ignore setScaledSize.
  if (QSize size = reader.size(); size.isValid() && (size.width() > limit.width() || size.height() > limit.height()))
    reader.setScaledSize(size.scaled(limit, Qt::KeepAspectRatio));  // decode small where the format can
  QImage image = reader.read();
  if (!image.isNull() && (image.width() > limit.width() || image.height() > limit.height()))
    image = image.scaled(limit, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  return image;
}

QImage drawGenericIcon() {
  // All sizes are fractions of s. For s = 128 the tile spans 12.8 to 115.2 with corner radius
  // 23.04, and the window's title bar sits 12.8 below its top edge.
  const int s = AppRuleManager::kIconSize;
  QImage image(s, s, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient fill(0, 0, 0, s);
  fill.setColorAt(0, QColor(0x9A, 0xA6, 0xB8));
  fill.setColorAt(1, QColor(0x5E, 0x6B, 0x80));
  QPainterPath tile;
  tile.addRoundedRect(QRectF(s * 0.1, s * 0.1, s * 0.8, s * 0.8), s * 0.18, s * 0.18);
  p.fillPath(tile, fill);
  // A window with its title bar: "some application".
  QRectF window(s * 0.26, s * 0.3, s * 0.48, s * 0.4);
  p.setPen(QPen(QColor(255, 255, 255, 230), s * 0.04));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(window, s * 0.04, s * 0.04);
  p.drawLine(QPointF(window.left(), window.top() + s * 0.1), QPointF(window.right(), window.top() + s * 0.1));
  return image;
}

// The characters that stand for single bytes in pathText().
constexpr char32_t kByteCharBase = 0xF700;
bool isByteChar(char32_t c) { return c >= kByteCharBase + 0x80 && c <= kByteCharBase + 0xFF; }

void appendByteChar(std::string& out, unsigned char byte) {
  // 0xF700 + byte is at most U+F7FF, below U+10000, so three UTF-8 bytes always suffice. For
  // example, byte 0xFF gives U+F7FF, which is EF 9F BF.
  char32_t c = kByteCharBase + byte;  // three bytes of UTF-8
  out += char(0xE0 | (c >> 12));
  out += char(0x80 | ((c >> 6) & 0x3F));
  out += char(0x80 | (c & 0x3F));
}

}  // namespace

std::string pathText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t c = 0;
    // n is the length of the character decoded at i; 0 means the byte there starts no valid UTF-8
    // character.
    size_t n = decodeRune(bytes, i, c);
    if (n > 0 && !isByteChar(c)) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    // Either one undecodable byte, or each byte of a real character in the escape range, is
    // written as its own escape character. A U+F7A0 already in a name thus becomes three escapes,
    // and pathBytes() restores its three original bytes rather than a single 0xA0.
    for (size_t end = i + std::max<size_t>(n, 1); i < end; ++i) appendByteChar(out, static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

std::string pathBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    size_t n = decodeRune(text, i, c);
    if (n > 0 && isByteChar(c)) {
      // Subtracting the base gives the byte back: U+F7FF becomes 0xFF.
      out += char(c - kByteCharBase);
      i += n;
      continue;
    }
    n = std::max<size_t>(n, 1);  // a byte that is no UTF-8 was not made by pathText: kept as it is
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

AppRuleManager& AppRuleManager::shared() {
  static AppRuleManager instance;
  return instance;
}

// Each option falls back to a default when empty or unset. The cache holds up to kIconCacheLimit
// images, since each insert below uses QCache's default cost of 1.
AppRuleManager::AppRuleManager(AppCatalogueOptions options)
    : folders_(options.installedFolders.empty() ? defaultFolders() : std::move(options.installedFolders)),
      ownBundleId_(options.ownBundleId ? *options.ownBundleId : ownBundleIdentifier()),
      locale_(options.sortLocale ? *options.sortLocale : defaultSortLocale()),
      procRoot_(std::move(options.procRoot)),
      iconCache_(kIconCacheLimit) {}

std::optional<AppBundleInfo> AppRuleManager::parseAppBundle(const std::string& rawPath) {
  // Trimming the slash lets baseName give the bundle's own name: "/Applications/Foo.app/" yields
  // the stem "Foo".
  std::string path = withoutTrailingSlash(rawPath);
  if (!isFolder(path)) return std::nullopt;
  InfoPlist info = InfoPlist::ofBundle(path);
  std::string stem = withoutExtension(baseName(path));
  // Neither a file name nor a plist's text need be UTF-8; the rule list
  // stores only text that is.
  AppBundleInfo item;
  // The name falls back from the display name to the bundle name, then to the file stem.
  item.name = toValidUtf8(info.text("CFBundleDisplayName").value_or(info.text("CFBundleName").value_or(stem)));
  item.bundleId = toValidUtf8(info.text("CFBundleIdentifier").value_or(""));
  item.executableName = toValidUtf8(info.text("CFBundleExecutable").value_or(stem));
  item.appPath = pathText(path);
  return item;
}

void AppRuleManager::sortByName(std::vector<AppBundleInfo>& items) const {
  // Numeric mode puts "App 2" before "App 10". Each sort key is computed once, and the stable sort
  // over indices keeps folder order among equal names.
  QCollator collator(locale_);
  collator.setNumericMode(true);
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  std::vector<QCollatorSortKey> keys;
  keys.reserve(items.size());
  for (const auto& item : items) keys.push_back(collator.sortKey(QString::fromStdString(item.name)));
  std::vector<size_t> order(items.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a].compare(keys[b]) < 0; });
  std::vector<AppBundleInfo> sorted;
  sorted.reserve(items.size());
  for (size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

std::vector<AppBundleInfo> AppRuleManager::scanInstalledApplications() const {
  std::vector<AppBundleInfo> items;
  std::set<std::string, std::less<>> seen;
  for (const auto& folder : folders_)
    walk(withoutTrailingSlash(folder), [&](const std::string& path) {
      // Utilities is walked twice (inside /Applications and on its own).
      if (extensionOf(baseName(path)) != "app" || !seen.insert(path).second) return;
      if (auto item = parseAppBundle(path)) items.push_back(std::move(*item));
    });
  sortByName(items);
  return items;
}

std::vector<AppBundleInfo> AppRuleManager::scanRunningApplications() const {
  std::vector<AppBundleInfo> items;
  std::set<std::string, std::less<>> seen;
  for (const auto& app : runningApplications(procRoot_)) {
    // Only regular applications are kept, never this app itself and never one without a bundle
    // path. Several processes sharing one bundle produce a single item.
    if (app.activationPolicy != ActivationPolicy::regular || app.bundleIdentifier == ownBundleId_ ||
        app.bundlePath.empty() || !seen.insert(app.bundlePath).second)
      continue;
    if (auto item = parseAppBundle(app.bundlePath)) items.push_back(std::move(*item));
  }
  sortByName(items);
  return items;
}

QImage AppRuleManager::genericIcon() {
  static const QImage generic = drawGenericIcon();
  return generic;
}

QImage AppRuleManager::icon(const AppBundleInfo& item) {
  // An empty path returns the generic icon without caching it.
  if (item.appPath.empty()) return genericIcon();
  QString key = QString::fromStdString(item.appPath);
  {
    // The lock is held only for the lookup and the insert, not while decoding, so two threads may
    // load the same icon; the later insert replaces the earlier one.
    std::lock_guard lock(iconMu_);
    if (const QImage* cached = iconCache_.object(key)) return *cached;
  }
  QImage image;
  // The file system needs the original bytes, not the text form.
  std::string path = pathBytes(item.appPath);
  if (exists(path))
    if (std::string file = iconFileOf(path); !file.empty()) image = loadIcon(file);
  // A bundle with no usable icon is cached with the generic image too, so it keeps that image
  // until evicted, even if an icon appears later.
  if (image.isNull()) image = genericIcon();
  std::lock_guard lock(iconMu_);
  // A copy is returned rather than the cached object, because a later insert may evict and delete
  // the cached one.
  iconCache_.insert(key, std::make_unique<QImage>(image).release());  // the cache owns it
  return image;
}

}  // namespace ostrel::app
