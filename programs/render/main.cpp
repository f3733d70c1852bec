// tarnwick-render --mode realData|interval [--name NAME] [--template FILE] < data.json
//
// Decodes standard input into one DataMessage (realData) or a list of
// RealTimeData (interval) and writes the template's rendering of it, or the
// plain JSON encoding when no template is given. Success: exactly the output
// bytes on stdout, exit 0. Decoding, parse or execution failure: the error on
// stderr, nothing on stdout, exit 1. A bad command line: usage, exit 2.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "service/json/json.h"
#include "service/model/data_message.h"
#include "service/template/bus/bus.h"
#include "service/template/funcs/library.h"

namespace {

constexpr const char* kUsage =
    "usage: tarnwick-render --mode realData|interval [--name NAME] [--template FILE] < data.json\n";

struct Options {
  std::string mode;
  std::string name = "gw";
  std::string template_file;
};

// Accepts -flag value, --flag value, -flag=value and --flag=value.
bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.size() < 2 || a[0] != '-') return false;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::string_view key = a;
    std::string value;
    bool has_value = false;
    if (size_t eq = a.find('='); eq != std::string_view::npos) {
      key = a.substr(0, eq);
      value = std::string(a.substr(eq + 1));
      has_value = true;
    }
    if (!has_value) {
      if (i + 1 >= argc) return false;
      value = argv[++i];
    }
    if (key == "mode") {
      o.mode = value;
    } else if (key == "name") {
      o.name = value;
    } else if (key == "template") {
      o.template_file = value;
    } else {
      return false;
    }
  }
  return o.mode == "realData" || o.mode == "interval";
}

int Fail(const std::string& msg) {
  std::cerr << msg << "\n";
  return 1;
}

bool IsJsonNull(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b != std::string_view::npos && s.substr(b, e - b + 1) == "null";
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseArgs(argc, argv, opt)) {
    std::cerr << kUsage;
    return 2;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());

  svc::model::DataMessage message;
  std::vector<svc::model::RealTimeData> readings;
  // A null list is a nil list: it encodes as null, not [].
  bool nil_list = false;
  if (opt.mode == "realData") {
    if (svc::Error e = svc::json::Decode(input, message)) return Fail("decode: " + e.text());
  } else {
    if (svc::Error e = svc::json::Decode(input, readings)) return Fail("decode: " + e.text());
    nil_list = IsJsonNull(input);
  }

  std::string out;
  if (opt.template_file.empty()) {
    if (nil_list) {
      out = "null";
    } else {
      auto encoded = opt.mode == "realData" ? svc::json::Encode(message) : svc::json::Encode(readings);
      if (!encoded) return Fail("encode: " + encoded.error().text());
      out = std::move(*encoded);
    }
  } else {
    std::ifstream f(opt.template_file, std::ios::binary);
    if (!f) return Fail("read template: cannot open " + opt.template_file);
    std::stringstream text;
    text << f.rdbuf();
    auto prepared = svc::template_::Prepared::Parse(opt.name, text.str(), svc::template_::LibraryFuncs());
    if (!prepared) return Fail("parse: " + prepared.error().text());
    svc::template_::Value data = opt.mode == "realData" ? svc::template_::FromDataMessage(message)
                                                         : svc::template_::FromReadings(readings, nil_list);
    auto rendered = (*prepared)->Execute(data);
    if (!rendered) return Fail("execute: " + rendered.error().text());
    out = std::move(*rendered);
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    return Fail("write: output failed");
  }
  return 0;
}
