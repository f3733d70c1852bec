/*
 * Exercises a settings store that answers each lookup from the environment first, then the file
 * layer, then built-in defaults. Command-line flags give folder, name and format; the file search
 * turns the first two into a path, and the parser flattens the text into dotted keys that ignore
 * case. Values are converted when they are read, and text that does not fit gives a zero value
 * instead of an error. The tests replace the environment source before they read, so variables of
 * the machine cannot change a result. Load joins these steps for the whole process and may end it,
 * so it runs in child processes.
 */
#include "service/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace svc::config {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer. It returns a pointer
  // into tmpl, which path_ copies before tmpl goes away.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // The error_code overload reports failure without throwing, which matters because an exception
  // leaving a destructor ends the process.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // An existing file is replaced, which lets a test rewrite the same name. The temporary stream
  // closes at the end of the statement, so the text is on disk before the next line reads it.
  // Folders in name must already exist.
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ + "/" + name, std::ios::binary) << text;
  }

 private:
  std::string path_;
};

// An environment made of a map, so tests never touch the process one.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  // The lambda owns the map, so the lookup stays valid after FakeEnv returns. Names must match
  // exactly, including case, and an unset name gives nullopt while an empty variable gives empty
  // text.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The empty environment is set first so that process variables cannot hide the file values. If
// parsing fails, the failure is recorded and the store is left with its defaults.
Store StoreWithFile(const std::string& format, const std::string& text) {
  Store s;
  s.SetEnvLookup(FakeEnv({}));
  auto values = ParseValues(format, text);
  EXPECT_TRUE(values.ok()) << format << ": " << values.error().text();
  if (values) s.SetFileLayer(*values);
  return s;
}

// ---- formats ----

struct FormatCase {
  // Format name as ParseValues takes it, which is not tied to a file extension.
  std::string format;
  std::string text;
  std::map<std::string, std::string> want;             // key -> text lookup
  std::map<std::string, std::vector<std::string>> lists;  // key -> list lookup
};

// Each text spells its keys in mixed case and is read back through a Store, so parsing and key
// folding are tested together. Null entries appear in the input but have no expected value.
TEST(Formats, NestedKeysBecomeDottedAndIgnoreCase) {
  // Details differ by format. An ini key above the first section lands under "default", and "x#y ;
  // note" keeps the # but loses the note. JSON keeps 9000.0 as written while toml gives 9000. An
  // hcl label becomes part of the key, as in redis.main, and a second service block adds to the
  // first. In dotenv, \n is expanded inside double quotes but not single ones.
  const std::vector<FormatCase> cases = {
      {"ini",
       "top = 1\n; comment\n# comment\n[Service]\nPort = 9100\nhost: \"a b\"\nname = x#y ; note\n"
       "[mqtt]\npassword = 'p;#w'\n",
       {{"default.top", "1"}, {"service.port", "9100"}, {"SERVICE.HOST", "a b"}, {"service.name", "x#y"},
        {"mqtt.password", "p;#w"}},
       {}},
      {"json",
       R"({"Service": {"Port": 9100, "ratio": 9000.0, "enable": true, "host": "h"},
           "redis": {"clusterNode": ["a:1", "b 2", 3], "none": null}})",
       {{"service.port", "9100"}, {"service.ratio", "9000.0"}, {"service.enable", "true"},
        {"service.host", "h"}},
       {{"redis.clusterNode", {"a:1", "b 2", "3"}}}},
      {"yaml",
       "Service:\n  Port: 9100\n  deep:\n    Key: v\nredis:\n  clusterNode:\n    - a:1\n    - \"b 2\"\n"
       "empty: ~\n",
       {{"service.port", "9100"}, {"service.deep.key", "v"}},
       {{"redis.clusternode", {"a:1", "b 2"}}}},
      {"toml",
       "[Service]\nPort = 9100\nratio = 9000.0\nhost = \"h\"\n[redis]\nclusterNode = [\"a:1\", \"b 2\"]\n"
       "[a.b]\nc = true\n",
       {{"service.port", "9100"}, {"service.ratio", "9000"}, {"service.host", "h"}, {"a.b.c", "true"}},
       {{"redis.clusterNode", {"a:1", "b 2"}}}},
      {"properties",
       "# comment\n! comment\nService.Port=9100\nservice.host : h\nservice.name  long \\\n    value\n"
       "service.esc = a\\tb\\u00e9\n",
       {{"service.port", "9100"}, {"service.host", "h"}, {"service.name", "long value"},
        {"service.esc", "a\tb\xC3\xA9"}},
       {}},
      {"hcl",
       "# comment\nService {\n  Port = 9100 // note\n  host = \"h\\\"q\"\n}\n/* block\ncomment */\n"
       "redis \"main\" { clusterNode = [\"a:1\", \"b 2\",] }\nservice { enable = true }\nn = 0x1F\n",
       {{"service.port", "9100"}, {"service.host", "h\"q"}, {"service.enable", "true"}, {"n", "0x1F"}},
       {{"redis.main.clusterNode", {"a:1", "b 2"}}}},
      {"dotenv",
       "# comment\nSERVICE.PORT=9100\nexport service.host = \"a # b\\n\"\nservice.name=x # note\n"
       "service.raw='q\\n'\nservice.multi=\"l1\nl2\"\n",
       {{"service.port", "9100"}, {"service.host", "a # b\n"}, {"service.name", "x"}, {"service.raw", "q\\n"},
        {"service.multi", "l1\nl2"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    Store s = StoreWithFile(c.format, c.text);
    // Some keys are asked for in another case than the file uses, such as SERVICE.HOST for
    // [Service] host.
    for (const auto& [key, want] : c.want) EXPECT_EQ(s.GetString(key), want) << key;
    for (const auto& [key, want] : c.lists) EXPECT_EQ(s.GetStrings(key), want) << key;
  }
}

// Besides broken syntax, the cases cover a top level that is a list instead of a mapping, an
// unknown format, and 100000 open brackets. The last must end in an error and not exhaust the
// stack through recursion.
TEST(Formats, MalformedTextGivesAnErrorThatQuotesNoValue) {
  // The error text goes to the log; the secret of a malformed line must not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ini", "[service\nport = 1\n"},
      {"ini", "[mqtt]\npassword s3cr3t\n"},
      {"ini", "[mqtt]\n= s3cr3t\n"},
      {"json", "{\"service\": {\"port\": 1}"},
      {"json", "{\"password\": \"s3cr3t\n\"}"},
      {"json", "{\"password\": s3cr3t}"},
      {"json", "[1, 2]"},
      {"yaml", "service:\n  port: [1, 2\n"},
      {"yaml", "password: [s3cr3t\n"},
      {"yaml", "- a\n- b\n"},
      {"yaml", "a: &x [*x]\n"},  // an alias inside itself
      {"toml", "[service\nport = 1\n"},
      {"toml", "password = s3cr3t\n"},
      {"toml", "a = " + std::string(100000, '[')},
      {"properties", "password = s3cr3t\\u12G4\n"},
      {"hcl", "service {\n port = 1\n"},
      {"hcl", "service { port = \"open\n}\n"},
      {"hcl", "port = [1, 2\n"},
      {"hcl", "password = s3cr3t\n"},
      {"dotenv", "PASSWORD s3cr3t\n"},
      {"dotenv", "KEY=\"never closed s3cr3t\n"},
      {"xml", "<a/>"},
      {"json", std::string(100000, '[')},
      {"hcl", std::string(100000, '[')},
  };
  for (const auto& [format, text] : cases) {
    auto r = ParseValues(format, text);
    // The trace is cut to 40 characters so that the huge bracket inputs do not flood the output.
    SCOPED_TRACE(format + ": " + text.substr(0, 40));
    // This has to be an ASSERT, because the lines below read an error that exists just on failure.
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().text().empty());
    EXPECT_EQ(r.error().text().find("s3cr3t"), std::string::npos) << r.error().text();
  }
}

// ---- file search and reading ----

TEST(FileSearch, ExtensionOrderThenBareName) {
  TempDir dir;
  // No file at all: the error names the absolute folder.
  auto none = FindFile(dir.path(), "config");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "Config File \"config\" Not Found in \"[" + dir.path() + "]\"");

  // Files are added from lowest to highest precedence, so each step shows the newcomer winning
  // over those already there.
  dir.Write("config", "");
  EXPECT_EQ(*FindFile(dir.path(), "config"), dir.path() + "/config");
  dir.Write("config.ini", "");
  EXPECT_EQ(*FindFile(dir.path(), "config"), dir.path() + "/config.ini");
  dir.Write("config.yml", "");
  dir.Write("config.hcl", "");
  // The hcl file was written last and still loses to yml, so the order comes from the extension
  // and not from the time of writing.
  EXPECT_EQ(*FindFile(dir.path(), "config"), dir.path() + "/config.yml");
  // A folder with a matching name is not a settings file.
  fs::create_directory(dir.path() + "/config.json");
  // The search has to check what kind of entry it found, since a match on the name alone would
  // return the folder.
  EXPECT_EQ(*FindFile(dir.path(), "config"), dir.path() + "/config.yml");
  dir.Write("config.toml", "");
  EXPECT_EQ(*FindFile(dir.path(), "config"), dir.path() + "/config.toml");
}

TEST(FileSearch, RelativeFolderIsMadeAbsolute) {
  TempDir dir;
  fs::create_directory(dir.path() + "/etc");
  dir.Write("etc/config.ini", "");
  // The working folder belongs to the whole process. Both searches run first and it is restored
  // before any ASSERT can return early, otherwise later tests would start in a folder that has
  // been deleted.
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  auto found = FindFile("./etc/", "config");
  auto missing = FindFile("./nowhere/", "config");
  fs::current_path(old);
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(*found, dir.path() + "/etc/config.ini");
  ASSERT_FALSE(missing.ok());
  // The leading "./" and the trailing slash are gone from the reported path.
  EXPECT_EQ(missing.error().text(), "Config File \"config\" Not Found in \"[" + dir.path() + "/nowhere]\"");
}

// The extension helps to find the file but does not choose the parser. With both files present,
// 9100 shows that config.json was picked, and that it was read as ini.
TEST(ReadFile, FileIsParsedInTheFormatOfTheSuffixFlag) {
  TempDir dir;
  // config.json is found first and read as ini, the default format.
  dir.Write("config.json", "[service]\nport = 9100\n");
  dir.Write("config.ini", "[service]\nport = 9200\n");
  Store s;
  s.SetEnvLookup(FakeEnv({}));
  Flags flags;
  flags.configPath = dir.path();
  // The second ReadFile call runs only if the first one failed, because the streamed message is
  // evaluated just for a failing check.
  ASSERT_FALSE(s.ReadFile(flags)) << s.ReadFile(flags).text();
  EXPECT_EQ(s.GetInt("service.port"), 9100);

  // The same file as json text fails as ini: the error says where, and the
  // store falls back to the defaults.
  dir.Write("config.json", "{\n  \"service\": {\"port\": 9100}\n}\n");
  Error err = s.ReadFile(flags);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("While parsing config: line 1"), std::string::npos) << err.text();
  // The 9100 of the earlier successful read must be gone, so a failed read also clears the old
  // file layer.
  EXPECT_EQ(s.GetInt("service.port"), 9000);
}

TEST(ReadFile, YamlBySuffixAndNameFlags) {
  TempDir dir;
  dir.Write("gw.yaml", "service:\n  port: 9100\n  enable: true\nredis:\n  clusterNode: [\"a:1\", \"b:2\"]\n");
  Store s;
  s.SetEnvLookup(FakeEnv({}));
  // The fields are filled by position: folder, name, suffix.
  Flags flags{dir.path(), "gw", "yaml"};
  ASSERT_FALSE(s.ReadFile(flags));
  EXPECT_EQ(s.GetInt("service.port"), 9100);
  EXPECT_TRUE(s.GetBool("service.enable"));
  EXPECT_EQ(s.GetStrings("redis.clusterNode"), (std::vector<std::string>{"a:1", "b:2"}));

  // An empty suffix means dotenv; an unknown one is refused before searching.
  dir.Write("gw", "SERVICE.PORT=9300\n");
  // The yaml file has to go first. Names with an extension win over the bare name, so it would be
  // found and then parsed as dotenv.
  fs::remove(dir.path() + "/gw.yaml");
  ASSERT_FALSE(s.ReadFile({dir.path(), "gw", ""}));
  EXPECT_EQ(s.GetInt("service.port"), 9300);
  EXPECT_EQ(s.ReadFile({dir.path(), "gw", "xml"}).text(), "Unsupported Config Type \"xml\"");
}

// ---- environment layer ----

TEST(Environment, OverridesFileAndDefaultsWhenNotEmpty) {
  // Each key below is set in a different mix of layers, so its value tells which layer answered.
  Store s = StoreWithFile("ini", "[service]\nport = 9000\nhost = filehost\n[mqtt]\nusername = fileuser\n");
  // This replaces the empty environment set by StoreWithFile. Keys are upper-cased for the lookup
  // with the dot kept, so service.pprofPort asks for SERVICE.PPROFPORT.
  s.SetEnvLookup(FakeEnv({{"SERVICE.PORT", "9100"},
                          {"SERVICE.HOST", ""},  // set but empty: not set
                          {"SERVICE.PPROFPORT", "19100"},
                          {"REDIS.CLUSTERNODE", "a:1  b:2\tc:3"},
                          {"EXTRA.KEY", "x"}}));
  EXPECT_EQ(s.GetInt("service.port"), 9100);
  EXPECT_EQ(s.GetInt("Service.Port"), 9100);
  EXPECT_EQ(s.GetString("service.host"), "filehost");
  EXPECT_EQ(s.GetInt("service.pprofPort"), 19100);
  // A list from the environment is split at runs of white space, so the double space gives no
  // empty element.
  EXPECT_EQ(s.GetStrings("redis.clusterNode"), (std::vector<std::string>{"a:1", "b:2", "c:3"}));
  // A variable can supply a key that the file does not contain.
  EXPECT_EQ(s.GetString("extra.key"), "x");
  EXPECT_EQ(s.GetString("mqtt.username"), "fileuser");
  // Neither the environment nor the file sets this key, so the default answers.
  EXPECT_EQ(s.GetString("rabbit.username"), "admin");

  s.SetUseEnv(false);
  // With the environment off, the file's 9000 shows again without reading the file a second time.
  EXPECT_EQ(s.GetInt("service.port"), 9000);
}

TEST(Environment, ProcessEnvironmentIsTheDefaultSource) {
  ::setenv("CONFIGTEST.PROCESSENVKEY", "from-env", 1);
  // No lookup is set here, which leaves the store on its own source, the process environment.
  Store s;
  EXPECT_EQ(s.GetString("configTest.processEnvKey"), "from-env");
  ::unsetenv("CONFIGTEST.PROCESSENVKEY");
  // The same store sees the removal, so variables are read at each lookup and not copied at
  // construction.
  EXPECT_EQ(s.GetString("configTest.processEnvKey"), "");
}

// ---- typed lookups ----

TEST(Lookups, TypedReadsOfText) {
  // One text is read both as a number and as a flag, and the two conversions are independent: "t"
  // is true but counts as 0.
  struct Case {
    std::string text;
    int64_t as_int;
    bool as_bool;
  };
  // A prefix picks the base, and a leading 0 means octal: 017 is 8 + 7 = 15, while 08 has no valid
  // digit 8 and gives 0. An underscore must stand between digits or after the prefix. Decimals
  // count if they are whole, so 9e3 is 9000 but 9000.5 is 0. Values outside int64 give 0 and are
  // not clamped. Flags accept a fixed set of spellings, so tRuE and yes are false.
  const std::vector<Case> cases = {
      {"0x1F", 31, false},   {"0X1f", 31, false},  {"017", 15, false},  {"0o17", 15, false},
      {"0b101", 5, false},   {"-5", -5, false},    {"+7", 7, false},    {"1_000", 1000, false},
      {"0x_1F", 31, false},  {"1__0", 0, false},   {"_1", 0, false},    {"1_", 0, false},
      {"abc", 0, false},     {"", 0, false},       {"08", 0, false},    {" 1", 0, false},
      {"9000.0", 9000, false}, {"9000.00", 9000, false}, {"9e3", 9000, false}, {"9000.5", 0, false},
      {"9223372036854775807", INT64_MAX, false}, {"-9223372036854775808", INT64_MIN, false},
      {"9223372036854775808", 0, false},         {"1e30", 0, false},  {"inf", 0, false},
      {"1", 1, true},   {"t", 0, true},   {"T", 0, true},   {"TRUE", 0, true},  {"true", 0, true},
      {"True", 0, true}, {"0", 0, false}, {"f", 0, false},  {"tRuE", 0, false}, {"yes", 0, false},
      {"on", 0, false},
  };
  for (const auto& c : cases) {
    Store s;
    s.SetEnvLookup(FakeEnv({}));
    s.SetFileValues({{"k.v", c.text}});
    EXPECT_EQ(s.GetInt("k.v"), c.as_int) << '"' << c.text << '"';
    EXPECT_EQ(s.GetBool("k.v"), c.as_bool) << '"' << c.text << '"';
  }
  // A key that no layer holds gives the zero value of the requested type, so callers cannot tell
  // it from a stored 0, false or empty text.
  Store s;
  EXPECT_EQ(s.GetInt("no.such"), 0);
  EXPECT_FALSE(s.GetBool("no.such"));
  EXPECT_EQ(s.GetString("no.such"), "");
  EXPECT_TRUE(s.GetStrings("no.such").empty());
}

// Text is split at white space, with none of it left at the ends, while array elements stay whole
// even with a space inside. Reading the array as text joins its elements with one space, so ["x
// y", "z"] becomes "x y z" and the borders are lost.
TEST(Lookups, ListsSplitTextAtWhiteSpaceAndKeepArrayElements) {
  Store s = StoreWithFile("json", R"({"a": {"text": "  x  y\n z ", "list": ["x y", "z"], "empty": []}})");
  EXPECT_EQ(s.GetStrings("a.text"), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(s.GetStrings("a.list"), (std::vector<std::string>{"x y", "z"}));
  EXPECT_EQ(s.GetString("a.list"), "x y z");
  EXPECT_TRUE(s.GetStrings("a.empty").empty());
}

TEST(Defaults, TableAndFreshClientId) {
  Store a;
  Store b;
  // Without this, a process variable could stand in for a default and change the expected values.
  a.SetEnvLookup(FakeEnv({}));
  EXPECT_EQ(a.GetString("log.level"), "ERROR");
  EXPECT_EQ(a.GetInt("service.port"), 9000);
  EXPECT_FALSE(a.GetBool("service.enable"));
  EXPECT_TRUE(a.GetBool("cache.enable"));
  EXPECT_EQ(a.GetString("data.action"), "mqtt");
  EXPECT_EQ(a.GetString("rabbit.routingKey"), "data.");
  EXPECT_EQ(a.GetInt("taos.httpPort"), 6041);
  EXPECT_EQ(a.GetString("api.core"), "core:9000");
  EXPECT_TRUE(a.GetStrings("redis.clusterNode").empty());
  EXPECT_EQ(a.GetString("mqtt.password"), "");

  // The pattern fixes the version digit to 4 and the variant digit to 8, 9, a or b, as random
  // UUIDs have them.
  static const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string id_a = a.GetString("mqtt.clientId");
  EXPECT_TRUE(std::regex_match(id_a, kUuidV4)) << id_a;
  // The client id is made per store, so two stores in one process differ.
  EXPECT_NE(id_a, b.GetString("mqtt.clientId"));
}

// ---- command line ----

TEST(Flags, FormsOfTheCommandLine) {
  // Fields that an argument list does not set must keep their defaults, so want spells out all
  // three.
  struct Case {
    std::vector<const char*> args;
    Flags want;
  };
  // One dash or two are equal, and a value follows after "=" or as the next argument. The split is
  // at the first "=", so -configName=a=b gives "a=b", and nothing after "=" gives an empty value.
  // Parsing stops at "--", at a lone "-" or at the first plain word, and flags after that are
  // ignored.
  const std::vector<Case> cases = {
      {{}, {"./etc/", "config", "ini"}},
      {{"-config", "/x"}, {"/x", "config", "ini"}},
      {{"--config=/x", "-configName=gw", "--configSuffix", "yaml"}, {"/x", "gw", "yaml"}},
      {{"-config", "-configName"}, {"-configName", "config", "ini"}},  // a separate value may start with '-'
      {{"-configName="}, {"./etc/", "", "ini"}},
      {{"-configName=a=b"}, {"./etc/", "a=b", "ini"}},
      {{"--", "-nosuchflag"}, {"./etc/", "config", "ini"}},
      {{"run", "-config", "/x"}, {"./etc/", "config", "ini"}},  // the first non-flag ends the flags
      {{"-", "-config", "/x"}, {"./etc/", "config", "ini"}},
  };
  for (const auto& c : cases) {
    // ParseFlags skips the first entry as the program name, so one has to be put in front.
    std::vector<const char*> argv{"prog"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    FlagParse r = ParseFlags(static_cast<int>(argv.size()), argv.data());
    // The arguments are copied into strings because the printer would also show the address of
    // each char pointer.
    SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
    // -1 means that the process should carry on with the parsed flags.
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.flags.configPath, c.want.configPath);
    EXPECT_EQ(r.flags.configName, c.want.configName);
    EXPECT_EQ(r.flags.configSuffix, c.want.configSuffix);
  }
}

// Help gives exit code 0 and the usage alone, while an error gives 2 and puts one line before the
// same usage.
TEST(Flags, HelpAndErrorsPrintTheUsage) {
  const std::string usage =
      "Usage of ./tw:\n"
      "  -config string\n"
      "    \t配置文件所属文件夹路径,默认:./etc/ (default \"./etc/\")\n"
      "  -configName string\n"
      "    \t配置文件名称,默认:config (default \"config\")\n"
      "  -configSuffix string\n"
      "    \t配置文件后缀类型,默认:ini (default \"ini\")\n";
  // The program name in the first line comes from the argument as it is, including "./".
  EXPECT_EQ(Usage("./tw"), usage);
  struct Case {
    std::vector<const char*> args;
    int exit_code;
    std::string first_line;  // empty: the output is the usage alone
  };
  // Flag names are reported with one dash and without the value, so --nope=1 becomes -nope. A
  // syntax error quotes the whole argument instead. The third case shows that help is honoured
  // after other flags were read.
  const std::vector<Case> cases = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-config", "/x", "-help"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"--nope=1"}, 2, "flag provided but not defined: -nope"},
      {{"-config"}, 2, "flag needs an argument: -config"},
      {{"---config=x"}, 2, "bad flag syntax: ---config=x"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"./tw"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    FlagParse r = ParseFlags(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
    EXPECT_EQ(r.output, c.first_line.empty() ? usage : c.first_line + "\n" + usage) << c.args[0];
  }
}

// ---- process start ----

TEST(LoadDeathTest, HelpAndBadFlagsEndTheProcess) {
  // In this style the child starts the test program anew and runs this test from its top, so it
  // does not inherit threads in an unknown state from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* help[] = {"tw", "-h"};
  // The pattern is matched against the child's stderr, so the usage must be written there even
  // when help was asked for.
  EXPECT_EXIT(Load(2, help), testing::ExitedWithCode(0), "Usage of tw:");
  const char* bad[] = {"tw", "-x"};
  EXPECT_EXIT(Load(2, bad), testing::ExitedWithCode(2), "flag provided but not defined: -x\nUsage of tw:");
}

TEST(LoadDeathTest, MissingFileIsReportedAndDefaultsApply) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  // The folder is never created, so the search fails while its parent exists. The string must stay
  // alive as long as argv, which points into it.
  std::string folder = dir.path() + "/etc";
  // Load has to return here instead of exiting. The child's code 3 stands apart from the 0 and 2
  // with which Load itself ends the process, so an early exit cannot pass as success.
  const char* argv[] = {"tw", "-config", folder.c_str()};
  // The child exits with 3 when the defaults are in force after the report.
  EXPECT_EXIT(
      {
        Load(3, argv);
        std::exit(!GetBool("service.enable") && GetInt("service.port") == 9000 ? 3 : 1);
      },
      testing::ExitedWithCode(3),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} 读取配置错误, Config File \"config\" Not Found in");
}

TEST(LoadDeathTest, FileValuesReachTheGlobalLookups) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  // 9100 differs from the default 9000, so the defaults alone could not pass this test.
  dir.Write("config.ini", "[service]\nport = 9100\n");
  // The second entry is replaced below, once the folder name is known. The count passed to Load is
  // 2 and leaves out the closing null pointer.
  const char* argv[] = {"tw", "-config=" , nullptr};
  std::string flag = "-config=" + dir.path();
  argv[1] = flag.c_str();
  EXPECT_EXIT(
      {
        Load(2, argv);
        std::exit(GetInt("service.port") == 9100 ? 3 : 1);
      },
      testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace svc::config
