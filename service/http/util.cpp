// Request/response helpers, JSON text helpers, gzip.
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "service/http/http.h"
#include "service/json/json.h"
#include "service/tools/strconv.h"

namespace svc::http {

// Returned as a pointer to the Failure base; DefaultErrorHandler casts it back to FrameworkError
// to recover the code and message.
Err MakeFrameworkError(int code, std::string message) {
  return std::make_shared<FrameworkError>(code, std::move(message));
}

Err MakeError(std::string text) { return std::make_shared<TextError>(std::move(text)); }

// The views point at string literals, so callers may keep them. A code not listed gives an empty
// view, not an error.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  // Names that differ only in case are equivalent keys, neither being less than the other, so a
  // lookup of "etag" finds "ETag". The cast to unsigned char is needed because tolower is
  // undefined for negative char values.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

void Response::SetHeader(const std::string& name, const std::string& value) {
  // Erasing by key removes every value stored under the name, in whatever letter case, so exactly
  // one remains afterwards. AddHeader keeps the existing ones.
  headers.erase(name);
  headers.emplace(name, value);
}

void Response::AddHeader(const std::string& name, const std::string& value) { headers.emplace(name, value); }

void Response::DelHeader(const std::string& name) { headers.erase(name); }

std::string Response::Header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

// Route matching stores ":id" under "id" and the wildcard tail under "*". If a name occurs twice
// the earlier segment wins; an unknown name gives "", just as an empty wildcard tail does.
std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

const std::multimap<std::string, std::string>& Context::QueryParams() const {
  // Parsed on first use and cached in mutable members, so this const method writes. That relies on
  // one thread at a time using the Context, and a change to the request's query after the first
  // call is not seen.
  if (!query_parsed_) {
    query_ = ParseQuery(req_.query);
    query_parsed_ = true;
  }
  return query_;
}

std::string Context::QueryParam(std::string_view name) const {
  const auto& q = QueryParams();
  auto it = q.find(std::string(name));
  return it == q.end() ? std::string() : it->second;
}

// Tells "?a" or "?a=" from an absent a; QueryParam gives "" for all three.
bool Context::HasQueryParam(std::string_view name) const {
  return QueryParams().count(std::string(name)) > 0;
}

std::string Context::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

Err Context::JSON(int code, std::string_view compact_json) {
  // Only the presence of "pretty" counts, so "pretty=false" indents as well.
  std::string body = HasQueryParam("pretty") ? IndentJSON(compact_json) : std::string(compact_json);
  body.push_back('\n');
  return Blob(code, "application/json; charset=UTF-8", body);
}

Err Context::String(int code, std::string_view text) {
  return Blob(code, "text/plain; charset=UTF-8", text);
}

// JSON and String end here. The null result means "no error", which lets a handler return the call
// directly. A second answer replaces the status, content type and body of the first, while other
// headers stay.
Err Context::Blob(int code, std::string_view content_type, std::string_view data) {
  res_.status = code;
  res_.SetHeader("Content-Type", std::string(content_type));
  res_.body.assign(data);
  // Gzip compresses only committed answers, and DefaultErrorHandler leaves them untouched.
  res_.committed = true;
  return nullptr;
}

Err Context::NoContent(int code) {
  res_.status = code;
  res_.body.clear();
  res_.committed = true;
  return nullptr;
}

// One pass without building a tree, e.g. {"a":[],"b":1} puts "a": [] and "b": 1 on lines of their
// own, indented by two blanks, and the closing brace at column zero.
std::string IndentJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  bool in_str = false;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (in_str) {
      out.push_back(c);
      if (c == '\\' && i + 1 < in.size()) {
        out.push_back(in[++i]);
      } else if (c == '"') {
        in_str = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_str = true;
        out.push_back(c);
        break;
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        out.push_back(c);
        // Empty containers stay on one line as {} or []. Looking only at the next character works
        // because the input is compact.
        if (i + 1 < in.size() && in[i + 1] == close) {
          out.push_back(close);
          ++i;
        } else {
          ++depth;
          newline(depth);
        }
        break;
      }
      case '}':
      case ']':
        // Balanced input keeps depth at zero or above, which the cast to size_t in newline relies
        // on.
        --depth;
        newline(depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void AppendJSONString(std::string& out, std::string_view s) { svc::json::AppendString(out, s); }

namespace {

// Replaces the content of out. On false, out holds what was decoded before the bad escape, so
// callers must not use it.
bool Unescape(std::string_view in, std::string& out, bool plus_is_space) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must exist: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= in.size()) return false;
      int h = HexVal(in[i + 1]);
      int l = HexVal(in[i + 2]);
      if (h < 0 || l < 0) return false;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}
}  // namespace

// A plus sign stays a plus in a path; only form decoding turns it into a blank.
bool UnescapePath(std::string_view in, std::string& out) { return Unescape(in, out, false); }

// Splits before decoding, so an escaped "%26" or "%3D" stays part of its key or value. A pair with
// a malformed escape is dropped and the rest kept: "a=1&&b&c=%4" gives a="1" and b="". Repeated
// keys are all kept.
std::multimap<std::string, std::string> ParseQuery(std::string_view query) {
  std::multimap<std::string, std::string> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first '=' separates, so "a=b=c" has the value "b=c". Without one, substr takes the
    // whole part as the key.
    size_t eq = part.find('=');
    std::string k, v;
    if (!Unescape(part.substr(0, eq), k, true)) continue;
    if (eq != std::string_view::npos && !Unescape(part.substr(eq + 1), v, true)) continue;
    out.emplace(std::move(k), std::move(v));
  }
  return out;
}

std::string GzipCompress(std::string_view data, int level) {
  z_stream zs;
  // Zeroed allocator fields make zlib use its own default allocation.
  std::memset(&zs, 0, sizeof zs);
  // Adding 16 to the window bits of 15 selects the gzip wrapper instead of the zlib one.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out;
  // Room for the worst case, so a single deflate call with Z_FINISH can complete; the bound
  // depends on the settings made by deflateInit2, which must come first.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // An empty result means failure, since even empty data yields a gzip header and trailer.
  if (rc != Z_STREAM_END) return {};
  return out;
}

std::string GzipDecompress(std::string_view data) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // Adding 32 makes inflate detect a gzip or zlib header by itself.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Truncated or corrupt input ends the loop here, and the caller gets the text decoded up to
    // then, without an error.
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

MiddlewareFunc Gzip(int level) {
  return [level](HandlerFunc next) -> HandlerFunc {
    return [level, next = std::move(next)](Context& c) -> Err {
      // Set before the handler runs, so error answers carry it too.
      c.response().AddHeader("Vary", "Accept-Encoding");
      Err e = next(c);
      Response& res = c.response();
      bool accepts = c.request().Header("Accept-Encoding").find("gzip") != std::string::npos;
      // An answer that already has a Content-Encoding is left alone, so it is not encoded twice.
      // When next returns an error without answering, nothing is committed yet and the body is
      // written later, uncompressed.
      if (accepts && res.committed && !res.body.empty() && res.Header("Content-Encoding").empty()) {
        res.body = GzipCompress(res.body, level);
        res.SetHeader("Content-Encoding", "gzip");
      }
      return e;
    };
  };
}

void DefaultErrorHandler(const Err& err, Context& c) {
  if (c.response().committed) return;
  int code = 500;
  std::string msg = "Internal Server Error";
  // Other errors keep the generic 500 text, so their own text does not reach the client.
  if (auto fe = std::dynamic_pointer_cast<const FrameworkError>(err)) {
    code = fe->code;
    msg = fe->message;
  }
  // An answer to HEAD carries no body, so only the status is set.
  if (c.request().method == "HEAD") {
    c.NoContent(code);
    return;
  }
  std::string body = "{\"message\":";
  AppendJSONString(body, msg);
  body.push_back('}');
  c.JSON(code, body);
}

}  // namespace svc::http
