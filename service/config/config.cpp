/*
 * Answers configuration lookups from three layers: the process environment, the values read from
 * one file, and built-in defaults. Load parses the command line, and ReadFile then finds the file,
 * reads it whole and hands the text to the reader of the chosen format. Each getter lower-cases
 * its key and goes through Find, which takes the first layer that has it; values stay text until a
 * getter converts them, and one that cannot be converted reads as 0 or false. The store takes no
 * lock, so Load belongs before the threads that read it.
 */
#include "service/config/config.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include "service/config/internal/formats.h"
#include "service/logger/logger.h"
#include "service/tools/strconv.h"
#include "service/tools/tools.h"

namespace svc::config {
namespace {

using internal::Lower;

// Every key the service reads, with its built-in default. Passwords, tokens
// and keys have none. mqtt.clientId is added per Store (a fresh identifier).
struct Default {
  const char* key;
  const char* value;
};
// An entry with an empty value still makes its key known: Raw returns an empty text for it, but no
// value for a key that no layer has. The mixed-case spelling is for reading only, since SetDefault
// lower-cases the keys.
constexpr Default kDefaults[] = {
    // Logging and service.
    {"log.level", "ERROR"},
    {"log.file", ""},
    {"service.host", ""},
    {"service.port", "9000"},
    {"service.enable", "false"},
    {"service.rpcEnable", "false"},
    {"service.rpcPort", "9010"},
    {"service.pprofEnable", "false"},
    {"service.pprofPort", "19000"},
    {"service.maxConns", "1024"},
    {"auth.middleware", "false"},
    {"auth.hmacKey", ""},
    // Platform bus, caches, reverse proxy.
    {"data.action", "mqtt"},
    {"data.mqApiEnable", "false"},
    {"cache.enable", "true"},
    {"traefik.enable", "false"},
    {"traefik.host", "traefik"},
    {"traefik.port", "80"},
    {"traefik.schema", "http"},
    {"traefik.appKey", ""},
    {"traefik.appSecret", ""},
    // Platform services reached directly (host:port).
    {"api.core", "core:9000"},
    {"api.gateway", "gateway:9000"},
    {"api.event", "event:9000"},
    {"api.warning", "warning:9000"},
    {"api.driver", "driver:9000"},
    // Platform MQTT broker.
    {"mqtt.enable", "false"},
    {"mqtt.host", "mqtt"},
    {"mqtt.port", "1883"},
    {"mqtt.apiPort", "15672"},
    {"mqtt.username", "admin"},
    {"mqtt.password", ""},
    {"mqtt.topic", "data/"},
    // RabbitMQ.
    {"rabbit.enable", "false"},
    {"rabbit.host", "rabbitmq"},
    {"rabbit.port", "5672"},
    {"rabbit.apiPort", "15672"},
    {"rabbit.username", "admin"},
    {"rabbit.password", ""},
    {"rabbit.vhost", ""},
    {"rabbit.routingKey", "data."},
    {"rabbit.queue", ""},
    {"rabbit.prefetch", "100"},
    // MongoDB.
    {"mongo.enable", "false"},
    {"mongo.host", "mongo"},
    {"mongo.port", "27017"},
    {"mongo.username", "root"},
    {"mongo.password", ""},
    {"mongo.db", "iot"},
    {"mongo.adminDb", "admin"},
    {"mongo.poolSize", "10"},
    // Redis.
    {"redis.enable", "false"},
    {"redis.host", "redis"},
    {"redis.port", "6379"},
    {"redis.username", ""},
    {"redis.password", ""},
    {"redis.db", "0"},
    {"redis.poolSize", "100"},
    {"redis.cluster", "false"},
    {"redis.clusterNode", ""},
    // SQL database.
    {"db.enable", "false"},
    {"db.dialect", ""},
    {"db.url", ""},
    {"db.maxIdleConn", "10"},
    {"db.maxOpenConn", "20"},
    // InfluxDB.
    {"influx.enable", "false"},
    {"influx.host", "influxdb"},
    {"influx.port", "8086"},
    {"influx.udpPort", "8089"},
    {"influx.username", "admin"},
    {"influx.password", ""},
    {"influx.mode", "http"},
    {"influx.db", "tsdb"},
    // TDengine.
    {"taos.enable", "false"},
    {"taos.host", "taos"},
    {"taos.port", "0"},
    {"taos.username", "root"},
    {"taos.password", ""},
    {"taos.db", "tsdb"},
    {"taos.maxIdleConn", "10"},
    {"taos.maxOpenConn", "20"},
    {"taos.httpPort", "6041"},
    {"taos.httpProto", "http"},
    {"taos.token", ""},
    // Forwarding to the outside brokers.
    {"forward.workers", "0"},
    {"forward.queueMessages", "10000"},
    {"forward.queueBytes", "8388608"},
    {"forward.queueAge", "120"},
    {"forward.inflight", "32"},
    {"forward.stopDrain", "5"},
    {"forward.debugCalls", "4"},
    {"forward.plainOnIo", "true"},
    // The render budget of templates and the functions that reach outside.
    {"template.renderTimeout", "1000"},
    {"template.renderMemory", "64"},
    {"template.envAllow", ""},
    {"template.hostLookup", "true"},
    {"template.hostLookupTimeout", "1000"},
};

// Changes ASCII letters alone, independent of the locale; dots stay, so service.port becomes
// SERVICE.PORT.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Splits at runs of white space and yields no empty parts: " a  b" gives "a" and "b", and a blank
// text gives an empty list.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// "9000.00" -> "9000": a decimal part of only zeros is dropped before the
// integer reading, so whole numbers written as floats keep their exact value.
std::string_view TrimZeroDecimal(std::string_view s) {
  // The scan runs from the end and cuts at a dot only after passing a zero. "1.50" stops at the 5
  // and "100" at the 1, and both come back whole.
  bool found_zero = false;
  for (size_t i = s.size(); i > 0; --i) {
    char c = s[i - 1];
    if (c == '.') {
      if (found_zero) return s.substr(0, i - 1);
    } else if (c == '0') {
      found_zero = true;
    } else {
      return s;
    }
  }
  return s;
}

// A decimal float text ("9e3", "1.5e3") whose value is whole and fits.
std::optional<int64_t> WholeFloat(std::string_view s) {
  // from_chars takes no leading plus, so it is removed here; a second sign is refused, or "+-5.0"
  // would read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
  }
  bool digit = false;
  bool fraction_or_exponent = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' || c == 'e' || c == 'E') {
      fraction_or_exponent = true;
    } else if (c != '-' && c != '+') {
      return std::nullopt;  // keeps "inf", "nan" and hex floats out
    }
  }
  // GetInt comes here only after ParseInt has failed, so a text of digits alone may be too large
  // for int64_t, and a double could round it unnoticed.
  if (!digit || !fraction_or_exponent) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // "1.5e3" is 1500 and passes; "1.5" has a fraction and gives no value.
  if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
  // The upper bound is exclusive because 2^63 is exact as a double but one more than int64_t
  // holds, and casting it would be undefined.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

// The format the file is read in: the suffix flag, dotenv when it is empty.
std::string FormatOf(const Flags& flags) { return flags.configSuffix.empty() ? "env" : flags.configSuffix; }

// An empty folder means the working directory. The path is tidied as text, without resolving
// symbolic links: from /srv, "./etc/" becomes /srv/etc. The size check in the loop keeps the root
// itself as "/".
std::string AbsFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(folder.empty() ? "." : folder, ec);
  if (ec) p = std::filesystem::path(folder);
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// True for an existing path that is not a folder (symbolic links followed).
bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// "open <path>: permission denied": the system's text, lower-cased first letter.
Error SystemError(std::string_view op, const std::string& path, int err) {
  std::string why = std::generic_category().message(err);
  if (!why.empty()) why[0] = LowerChar(why[0]);
  return Error(std::string(op) + " " + path + ": " + why);
}

Result<std::string> ReadWhole(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return SystemError("open", path, errno);
  std::string data;
  char buf[8192];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // fread returns 0 both at the end and on failure, so ferror decides; errno is saved first
  // because fclose may overwrite it.
  bool failed = std::ferror(f) != 0;
  int read_errno = errno;
  std::fclose(f);
  if (failed) return SystemError("read", path, read_errno);
  return data;
}

}  // namespace

// ---- conversions ----

std::optional<int64_t> ParseInt(std::string_view s) { return svc::ParseGoInt(s, 0); }

// Only these spellings count: "yes", "on" or "tRUE" give no value, which GetBool turns into false.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// ---- command line ----

std::string Usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  out +=
      "  -config string\n"
      "    \t配置文件所属文件夹路径,默认:./etc/ (default \"./etc/\")\n"
      "  -configName string\n"
      "    \t配置文件名称,默认:config (default \"config\")\n"
      "  -configSuffix string\n"
      "    \t配置文件后缀类型,默认:ini (default \"ini\")\n";
  return out;
}

// Takes "-name value", "-name=value" and the same with two dashes; when a flag is repeated the
// last value stays. On success exit_code keeps its initial value, while 0 after help and 2 after
// an error make Load print the output and exit.
FlagParse ParseFlags(int argc, const char* const* argv) {
  FlagParse r;
  std::string program = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
  auto fail = [&](const std::string& line) {
    r.exit_code = 2;
    r.output = line + "\n" + Usage(program);
    return r;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view s = argv[i] != nullptr ? argv[i] : "";
    if (s.size() < 2 || s[0] != '-') break;  // the first non-flag argument ends the flags
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(s));
    std::optional<std::string> value;
    // Splits at the first equals sign, so "-config=a=b" yields "a=b". An empty value after the
    // sign still counts as given, which is why value is an optional.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    std::string* target = nullptr;
    if (name == "config") {
      target = &r.flags.configPath;
    } else if (name == "configName") {
      target = &r.flags.configName;
    } else if (name == "configSuffix") {
      target = &r.flags.configSuffix;
    } else if (name == "help" || name == "h") {
      r.exit_code = 0;
      r.output = Usage(program);
      return r;
    } else {
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (i + 1 >= argc) return fail("flag needs an argument: -" + std::string(name));
      // The next argument is consumed whatever it looks like, even with a leading dash.
      value = argv[++i] != nullptr ? argv[i] : "";
    }
    *target = std::move(*value);
  }
  return r;
}

// ---- file reading ----

const std::vector<std::string>& SupportedFormats() {
  // The order is FindFile's search order, so moving an entry can change which file is picked. A
  // name added here also needs a branch in ParseFormat.
  static const std::vector<std::string> kFormats = {"json", "toml", "yaml", "yml", "properties", "props",
                                                    "prop", "hcl",  "dotenv", "env", "ini"};
  return kFormats;
}

namespace {

Result<Values> ParseFormat(std::string_view format, std::string_view text) {
  if (format == "ini") return internal::ParseIni(text);
  if (format == "json") return internal::ParseJson(text);
  if (format == "yaml" || format == "yml") return internal::ParseYaml(text);
  if (format == "toml") return internal::ParseToml(text);
  if (format == "properties" || format == "props" || format == "prop") return internal::ParseProperties(text);
  if (format == "hcl") return internal::ParseHcl(text);
  if (format == "dotenv" || format == "env") return internal::ParseDotenv(text);
  return Error("Unsupported Config Type \"" + std::string(format) + "\"");
}

}  // namespace

Result<Values> ParseValues(std::string_view format, std::string_view text) {
  // The readers turn the libraries' parse failures into error texts; this
  // catches what is left (such as running out of memory on a huge file).
  try {
    return ParseFormat(format, text);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Result<std::map<std::string, std::string>> ParseText(std::string_view format, std::string_view text) {
  auto values = ParseValues(format, text);
  if (!values) return values.error();
  std::map<std::string, std::string> out;
  for (auto& [k, v] : *values) out.emplace(k, std::move(v.text));
  return out;
}

// Tries the name with every supported extension, then the bare name, and returns the first file
// found. With both config.json and config.ini present, config.json wins; the extension does not
// influence the format, which ReadFile takes from the flags.
Result<std::string> FindFile(const std::string& folder, const std::string& name) {
  std::string abs = AbsFolder(folder);
  std::string base = abs == "/" ? "/" + name : abs + "/" + name;
  for (const auto& ext : SupportedFormats()) {
    std::string path = base + "." + ext;
    if (IsFile(path)) return path;
  }
  if (IsFile(base)) return base;
  return Error("Config File \"" + name + "\" Not Found in \"[" + abs + "]\"");
}

// ---- store ----

Store::Store() : env_(ProcessEnv) {
  for (const auto& d : kDefaults) SetDefault(d.key, d.value);
  std::string client_id;
  try {
    client_id = tools::NewUUID();
  } catch (const std::exception& e) {
    // Without a random source the service cannot name itself on the broker.
    logger::Plain(std::string("mqtt.clientId: ") + e.what());
    std::abort();
  }
  // Set as a default, so the environment or the file can still fix the identifier.
  SetDefault("mqtt.clientId", std::move(client_id));
}

void Store::SetDefault(std::string_view key, std::string value) {
  Value v;
  v.text = std::move(value);
  defaults_[Lower(key)] = std::move(v);
}

// Replaces the whole file layer and does not merge. Values arrive as plain text, whereas
// SetFileLayer can carry lists. If two keys differ only in case, the later in byte order wins:
// "port" over "Port".
void Store::SetFileValues(std::map<std::string, std::string> values) {
  Values layer;
  for (auto& [k, text] : values) {
    Value v;
    v.text = std::move(text);
    layer[Lower(k)] = std::move(v);
  }
  file_ = std::move(layer);
}

void Store::SetFileLayer(Values values) {
  Values layer;
  for (auto& [k, v] : values) layer[Lower(k)] = std::move(v);
  file_ = std::move(layer);
}

Error Store::ReadFile(const Flags& flags) {
  // Cleared first, so that after any failure below lookups see the environment and the defaults
  // and no values of an earlier file.
  file_.clear();
  std::string format = FormatOf(flags);
  bool supported = std::find(SupportedFormats().begin(), SupportedFormats().end(), format) !=
                   SupportedFormats().end();
  if (!supported) return Error("Unsupported Config Type \"" + format + "\"");
  std::string name = flags.configName.empty() ? "config" : flags.configName;
  auto path = FindFile(flags.configPath, name);
  if (!path) return path.error();
  auto text = ReadWhole(*path);
  if (!text) return text.error();
  auto values = ParseValues(format, *text);
  if (!values) return values.error().Wrap("While parsing config: ");
  // The keys are stored as the reader gave them; since Find searches by the lower-case form, a
  // reader must deliver its keys in lower case.
  file_ = std::move(*values);
  return {};
}

// Expects a lower-case key. The result points into env_slot or into one of the maps, so it is good
// only while the caller's slot lives and the layers stay unchanged.
const Value* Store::Find(const std::string& key, Value& env_slot) const {
  if (use_env_ && env_) {
    // An empty variable counts as unset and cannot blank out a file value, whereas an empty value
    // in the file does hide the default.
    if (auto v = env_(Upper(key)); v && !v->empty()) {
      env_slot.text = std::move(*v);
      return &env_slot;
    }
  }
  if (auto it = file_.find(key); it != file_.end()) return &it->second;
  if (auto it = defaults_.find(key); it != defaults_.end()) return &it->second;
  return nullptr;
}

std::optional<std::string> Store::Raw(std::string_view key) const {
  Value env_slot;
  const Value* v = Find(Lower(key), env_slot);
  if (v == nullptr) return std::nullopt;
  return v->text;
}

std::string Store::GetString(std::string_view key) const { return Raw(key).value_or(""); }

int64_t Store::GetInt(std::string_view key) const {
  auto raw = Raw(key);
  if (!raw) return 0;
  // "9000.00" is trimmed to 9000 and read exactly; "9e3" fails ParseInt and reaches WholeFloat,
  // which gives 9000; "1.5" fails both and becomes 0.
  std::string_view text = TrimZeroDecimal(*raw);
  if (auto n = ParseInt(text)) return *n;
  return WholeFloat(*raw).value_or(0);
}

bool Store::GetBool(std::string_view key) const {
  auto raw = Raw(key);
  if (!raw) return false;
  return ParseBool(*raw).value_or(false);
}

std::vector<std::string> Store::GetStrings(std::string_view key) const {
  Value env_slot;
  const Value* v = Find(Lower(key), env_slot);
  if (v == nullptr) return {};
  // Items of a real list may contain spaces and are returned whole; plain text is split at white
  // space.
  if (v->is_list) return v->items;
  return Fields(v->text);
}

// ---- process-wide store ----

Store& Global() {
  // Built on the first call, in a thread-safe way, and kept until the process ends, so the
  // generated mqtt.clientId stays the same throughout.
  static Store store;
  return store;
}

void Load(int argc, const char* const* argv) {
  FlagParse parsed = ParseFlags(argc, argv);
  if (parsed.exit_code >= 0) {
    std::fputs(parsed.output.c_str(), stderr);
    std::fflush(stderr);
    std::exit(parsed.exit_code);
  }
  // A file that is missing or cannot be parsed is logged and not fatal: the service goes on with
  // the environment and the defaults.
  if (Error err = Global().ReadFile(parsed.flags)) logger::Plain("读取配置错误, " + err.text());
}

std::string GetString(std::string_view key) { return Global().GetString(key); }
int64_t GetInt(std::string_view key) { return Global().GetInt(key); }
bool GetBool(std::string_view key) { return Global().GetBool(key); }
std::vector<std::string> GetStrings(std::string_view key) { return Global().GetStrings(key); }

}  // namespace svc::config
