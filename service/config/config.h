// The process-wide settings store.
//
// Filled once at process start by Load (command-line flags, built-in
// defaults, one settings file), read afterwards from any thread without
// locks. A lookup takes the first value found in: the environment (the key
// upper-cased with the dot kept: service.port -> SERVICE.PORT; set but empty
// counts as unset), the settings file, the defaults. Keys ignore letter case.
//
// Thread safety: a Store is filled by one thread; afterwards any number of
// threads may call its const members concurrently. Nothing writes the
// global store once Load has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/tools/error.h"

namespace svc::config {

// Where the settings file lies and how it is written (the three flags).
struct Flags {
  std::string configPath = "./etc/";
  std::string configName = "config";
  std::string configSuffix = "ini";
};

// Result of parsing the command line.
struct FlagParse {
  Flags flags;
  int exit_code = -1;   // -1: go on; 0: help was asked; 2: bad command line
  std::string output;   // text for standard error: the usage, after the error line if any
};
// Parses the command line the way Go's flag package does: single or double
// dash, the value after '=' or in the next argument, "--" or the first
// non-flag argument ends the flags, -h / -help / --help asks for the usage.
FlagParse ParseFlags(int argc, const char* const* argv);
std::string Usage(std::string_view program);

// One value of a settings file: a text, or a list (from an array of a json,
// yaml, toml or hcl file) whose text is its elements joined by one blank.
struct Value {
  std::string text;
  std::vector<std::string> items;
  bool is_list = false;
};
using Values = std::map<std::string, Value>;

// The settings file formats, in the order the file search tries their
// extensions.
const std::vector<std::string>& SupportedFormats();

// Parses settings text in one format (ini, json, toml, yaml, yml,
// properties, props, prop, hcl, dotenv, env) into flat dotted keys,
// lower-cased. The error text says what is malformed and where.
Result<Values> ParseValues(std::string_view format, std::string_view text);
// As ParseValues, with list values kept as their elements joined by one blank.
Result<std::map<std::string, std::string>> ParseText(std::string_view format, std::string_view text);

// Finds the settings file in folder for base name: extensions json, toml,
// yaml, yml, properties, props, prop, hcl, dotenv, env, ini, then no
// extension. The folder is made absolute against the working directory.
// Returns the path or the error text
// `Config File "<name>" Not Found in "[<absolute folder>]"`.
Result<std::string> FindFile(const std::string& folder, const std::string& name);

// Looks an environment variable up by name; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// A settings store: defaults, file values and the environment. The process
// has one (Global()); tests make their own.
class Store {
 public:
  Store();  // holds the built-in defaults (with a fresh mqtt.clientId)

  void SetDefault(std::string_view key, std::string value);
  void SetFileValues(std::map<std::string, std::string> values);
  void SetFileLayer(Values values);
  // Loads and parses the file; on failure returns the error and leaves the
  // file layer empty.
  Error ReadFile(const Flags& flags);
  void SetUseEnv(bool on) { use_env_ = on; }
  // Replaces the process environment as the source of the environment layer.
  void SetEnvLookup(EnvLookup lookup) { env_ = std::move(lookup); }

  std::optional<std::string> Raw(std::string_view key) const;
  std::string GetString(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  std::vector<std::string> GetStrings(std::string_view key) const;

 private:
  // The value a lookup sees: environment, file, default (in that order).
  const Value* Find(const std::string& key, Value& env_slot) const;

  Values defaults_;
  Values file_;
  bool use_env_ = true;
  EnvLookup env_;
};

// Process start: parse flags (printing usage and exiting 0/2 as needed),
// fill the global store, read the file, and on a missing or unreadable file
// write "<date time> 读取配置错误, <error>" on standard error.
void Load(int argc, const char* const* argv);

Store& Global();

// Lookups on the global store.
std::string GetString(std::string_view key);
int64_t GetInt(std::string_view key);
bool GetBool(std::string_view key);
std::vector<std::string> GetStrings(std::string_view key);

// Conversions used by the lookups (exposed for tests).
std::optional<int64_t> ParseInt(std::string_view text);    // base prefixes 0x, 0o, 0b, 0
std::optional<bool> ParseBool(std::string_view text);      // 1 t T TRUE true True / 0 f F FALSE false False

}  // namespace svc::config
