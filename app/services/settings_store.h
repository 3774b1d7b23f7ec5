// The app's settings: a flat store of typed values under snake_case keys, in
// the manner of the platform's user defaults. A key is absent or holds one
// value of one kind (integer, Boolean, text, data); the typed readers apply the
// user-defaults conversions that the settings getters rely on.
//
// Two stores: MemorySettingsStore for tests, FileSettingsStore for the app
// (one JSON file in the user's config folder, rewritten atomically on every
// change). Both are safe for concurrent use; the last write of a key wins.
// A file may hold values of kinds the store does not model (a real, an
// array, null, a data value that does not decode): the readers see such a
// key as absent, and the file keeps the value until the key is set or removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/services/observers.h"

namespace ostrel::app {

// Raw bytes, kept apart from text as the store's data kind.
struct SettingData {
  std::string bytes;
  bool operator==(const SettingData&) const = default;
};

using SettingValue = std::variant<int64_t, bool, std::string, SettingData>;

class SettingsStore {
 public:
  using Observer = std::function<void(const std::string& key)>;

  virtual ~SettingsStore() = default;

  // The value as stored, or nothing when the key is absent.
  virtual std::optional<SettingValue> value(std::string_view key) const = 0;
  void set(std::string_view key, SettingValue value);
  void remove(std::string_view key);

  bool contains(std::string_view key) const { return value(key).has_value(); }

  // Conversions of the user defaults:
  // integer: an integer as is, a Boolean as 1 or 0, a text by its leading
  //   decimal number ("42abc" 42, "abc" 0); absent or data 0.
  int64_t integer(std::string_view key) const;
  // boolean: a Boolean as is, an integer when not 0, a text "true"/"yes" in
  //   any letter case, else its leading number when not 0; absent or data false.
  bool boolean(std::string_view key) const;
  // string: a text as is, an integer or a Boolean in decimal; absent or data
  //   nothing.
  std::optional<std::string> string(std::string_view key) const;
  // data: only a data value.
  std::optional<SettingData> data(std::string_view key) const;

  void setInteger(std::string_view key, int64_t v) { set(key, SettingValue(std::in_place_index<0>, v)); }
  void setBool(std::string_view key, bool v) { set(key, SettingValue(std::in_place_index<1>, v)); }
  void setString(std::string_view key, std::string v) { set(key, SettingValue(std::in_place_index<2>, std::move(v))); }
  void setData(std::string_view key, std::string bytes) {
    set(key, SettingValue(std::in_place_index<3>, SettingData{std::move(bytes)}));
  }

  // Called after every set and remove with the key, on the writer's thread.
  Subscription observe(Observer observer) { return observers_.add(std::move(observer)); }

 protected:
  // Stores (or, for nothing, removes) the value; true when the store changed.
  virtual bool store(std::string_view key, std::optional<SettingValue> value) = 0;

 private:
  ObserverList<std::string> observers_;
};

using SettingValues = std::map<std::string, SettingValue, std::less<>>;
// Values of kinds the store does not model, by key, as their JSON text.
using KeptValues = std::map<std::string, std::string, std::less<>>;

class MemorySettingsStore : public SettingsStore {
 public:
  std::optional<SettingValue> value(std::string_view key) const override;

 protected:
  bool store(std::string_view key, std::optional<SettingValue> value) override;
  // Called under the store's lock after every change, with all values.
  virtual void changedLocked(const SettingValues&, const KeptValues&) {}
  // Replaces every value; for loading, before the store is shared.
  void replaceAll(SettingValues values, KeptValues kept = {});

 private:
  mutable std::mutex mu_;
  SettingValues values_;
  KeptValues kept_;  // invisible to the readers; dropped when their key is set or removed
};

class FileSettingsStore : public MemorySettingsStore {
 public:
  // Loads path when it exists. A file that cannot be decoded is moved aside
  // to path + ".corrupt" (".corrupt.1", ".corrupt.2"... when taken, so that
  // every broken file stays) and the store starts empty. A file that cannot be
  // read, or not be moved aside, is never written: the store runs on
  // defaults in memory for the life of the process and says so.
  explicit FileSettingsStore(std::string path);

  const std::string& path() const { return path_; }
  // False when changes stay in memory because the file could not be read.
  bool saves() const { return saves_; }

 protected:
  // Rewrites the file; a failed save keeps the values for this run and says
  // so, and the next change tries again with everything.
  void changedLocked(const SettingValues& values, const KeptValues& kept) override;

 private:
  void load();
  void stopSaving(const std::string& why);

  std::string path_;
  bool saves_ = true;  // set before the store is shared
};

// Far beyond any real settings file (a few KiB, the rules list included); a
// larger one, or anything but a regular file, counts as one that cannot be read.
inline constexpr size_t kMaxSettingsBytes = 16 << 20;

// The app's own store: settings.json in the Ostrel folder of the user's
// config folder, made once on first use.
SettingsStore& standardSettings();
std::string defaultSettingsPath();

// The file format, shared with tests: a JSON object of key → value, where an
// integer, a Boolean and a text are JSON's own and data is {"data": base64}.
// Any other JSON value of a key is kept as it is. A text nested deeper than
// kMaxJsonDepth (common/json_parse.h) does not decode, like any broken one.
struct DecodedSettings {
  SettingValues values;
  KeptValues kept;
};
std::string encodeSettings(const SettingValues& values, const KeptValues& kept = {});
std::optional<DecodedSettings> decodeSettings(std::string_view text);

}  // namespace ostrel::app
