// Readers of the settings file formats. Each turns the whole text into flat
// dotted, lower-cased keys or returns an error text naming what is wrong.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/config.h"

namespace svc::config::internal {

Result<Values> ParseIni(std::string_view text);
Result<Values> ParseJson(std::string_view text);
Result<Values> ParseYaml(std::string_view text);
Result<Values> ParseToml(std::string_view text);
Result<Values> ParseProperties(std::string_view text);
Result<Values> ParseHcl(std::string_view text);
Result<Values> ParseDotenv(std::string_view text);

// ASCII lower-casing of a key part.
std::string Lower(std::string_view s);
// prefix + "." + lower(name), or lower(name) when there is no prefix.
std::string JoinKey(std::string_view prefix, std::string_view name);
void PutText(Values& out, const std::string& key, std::string text);
void PutList(Values& out, const std::string& key, std::vector<std::string> items);
// Appends a code point in UTF-8.
void AppendUtf8(std::string& out, uint32_t cp);
// "line N: what" for readers that count lines themselves.
Error LineError(size_t line, std::string_view what);

}  // namespace svc::config::internal
