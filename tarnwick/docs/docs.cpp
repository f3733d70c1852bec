/*
 * Builds the API description by replacing the {{...}} actions of a fixed JSON template with values
 * from a swaggerInfo. ReadDoc hands the template to ReadDocFrom, which escapes the description's
 * line feeds in a copy of the values and lets Execute walk the text, asking Eval for each action.
 * One failed action discards the partial result, and the raw template is returned instead. A
 * static initialiser registers the reader with the viewer, and the text is built anew at each
 * call.
 */
#include "tarnwick/docs/docs.h"

#include <functional>
#include <map>
#include <optional>
#include <string_view>

#include "service/http/http.h"
#include "tarnwick/docs/internal/fill.h"
#include "tarnwick/docs/viewer.h"

namespace tarnwick::docs {

// The designated initialisers have to keep the member order of swaggerInfo. BasePath is the prefix
// of the template's paths, so "/debug" is described as "/gateway/mqttclient/debug".
const swaggerInfo SwaggerInfo{
    .Version = "",
    .Host = "",
    .BasePath = "/gateway/mqttclient",
    .Schemes = {},
    .Title = "MQTT客户端服务",
    .Description = "MQTT客户端服务接口文档",
};

namespace {

// The template "swagger_info". Actions are {{.Field}} (the field as it is)
// and {{marshal .Field}} (the field's JSON text).
const std::string kTemplate = R"({
    "schemes": {{ marshal .Schemes }},
    "swagger": "2.0",
    "info": {
        "description": "{{.Description}}",
        "title": "{{.Title}}",
        "contact": {},
        "license": {},
        "version": "{{.Version}}"
    },
    "host": "{{.Host}}",
    "basePath": "{{.BasePath}}",
    "paths": {
        "/debug": {
            "post": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "MqttClient"
                ],
                "summary": "根据id测试接口",
                "operationId": "get-string",
                "parameters": [
                    {
                        "description": "网关配置",
                        "name": "gw",
                        "in": "body",
                        "required": true,
                        "schema": {
                            "$ref": "#/definitions/model.Gateway"
                        }
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/model.Global"
                        }
                    }
                }
            }
        },
        "/reload": {
            "put": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "MqttClient"
                ],
                "summary": "重载配置",
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/model.Message"
                        }
                    }
                }
            }
        }
    },
    "definitions": {
        "model.Gateway": {
            "type": "object",
            "properties": {
                "id": {
                    "type": "string"
                },
                "name": {
                    "type": "string"
                },
                "settings": {
                    "type": "object",
                    "$ref": "#/definitions/model.Settings"
                },
                "type": {
                    "type": "string"
                }
            }
        },
        "model.Global": {
            "type": "object",
            "additionalProperties": true
        },
        "model.Message": {
            "type": "object",
            "properties": {
                "message": {
                    "type": "string"
                }
            }
        },
        "model.Settings": {
            "type": "object",
            "properties": {
                "clientid": {
                    "type": "string"
                },
                "interval": {
                    "type": "integer"
                },
                "messageType": {
                    "type": "string"
                },
                "node": {
                    "type": "array",
                    "items": {
                        "type": "object"
                    }
                },
                "password": {
                    "type": "string"
                },
                "qos": {
                    "type": "integer"
                },
                "template": {
                    "type": "string"
                },
                "timeout": {
                    "type": "integer"
                },
                "topic": {
                    "type": "string"
                },
                "url": {
                    "type": "string"
                },
                "username": {
                    "type": "string"
                }
            }
        }
    },
    "securityDefinitions": {
        "ApiKeyAuth": {
            "type": "apiKey",
            "name": "Authorization",
            "in": "header"
        }
    }
})";

// The JSON text of a list of texts in the service's encoding.
std::string marshal(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    // The comma goes before every element but the first, so two schemes give ["http","https"] and
    // an empty list gives [].
    if (i > 0) out += ',';
    svc::http::AppendJSONString(out, list[i]);
  }
  out += ']';
  return out;
}

// Cuts blanks only; a tab or line feed inside an action stays and makes its name unknown to Eval.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The value of one action: ".Field" or "marshal .Field"; nothing for an
// action this template does not know.
std::optional<std::string> Eval(std::string_view action, const swaggerInfo& info) {
  action = Trim(action);
  bool marshalled = false;
  // The blank belongs to the keyword, which is why 8 characters are dropped. " marshal .Schemes "
  // is trimmed, loses "marshal " and leaves ".Schemes".
  if (action.starts_with("marshal ")) {
    marshalled = true;
    action = Trim(action.substr(8));
  }
  // The keys view string literals and the getters refer to info, so the map must not outlive this
  // call. A getter copies its field only when it is run.
  const std::map<std::string_view, std::function<std::string()>> texts = {
      {".Version", [&] { return info.Version; }},
      {".Host", [&] { return info.Host; }},
      {".BasePath", [&] { return info.BasePath; }},
      {".Title", [&] { return info.Title; }},
      {".Description", [&] { return info.Description; }},
  };
  // The one list field is handled ahead of the lookup, because the map holds only getters that
  // return text.
  if (action == ".Schemes") {
    if (marshalled) return marshal(info.Schemes);
    return std::nullopt;  // a list has no text form of its own here
  }
  auto it = texts.find(action);
  // Names must match in full, dot and case included; a miss makes Execute give up on the whole
  // template.
  if (it == texts.end()) return std::nullopt;
  std::string text = it->second();
  if (!marshalled) return text;
  std::string out;
  // Adds the surrounding quotes too, so a template must not put its own around a marshal action.
  svc::http::AppendJSONString(out, text);
  return out;
}

// Fills the template; nothing when an action is unknown or not closed.
std::optional<std::string> Execute(std::string_view tmpl, const swaggerInfo& info) {
  std::string out;
  // The 256 bytes are room for the inserted values; longer ones only cost a reallocation.
  out.reserve(tmpl.size() + 256);
  size_t pos = 0;
  while (true) {
    size_t open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) break;
    // The search starts behind the opening braces. An action left open fails the whole fill rather
    // than being copied as text.
    size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) return std::nullopt;
    // In "a{{.Host}}b" open is 1 and close is 8, so the action is the 5 characters from 3,
    // ".Host". The "a" is copied, then the value, and pos becomes 10, the "b".
    auto value = Eval(tmpl.substr(open + 2, close - open - 2), info);
    if (!value) return std::nullopt;
    out.append(tmpl.substr(pos, open - pos));
    out += *value;
    // Scanning goes on in the template and not in the output, so braces inside an inserted value
    // are never expanded.
    pos = close + 2;
  }
  // Copies the text behind the last action, or the whole template when it has none.
  out.append(tmpl.substr(pos));
  return out;
}

// A raw line feed is not allowed inside a JSON string. Each one becomes two characters, so a text
// of "a", line feed, "b" grows from 3 to 4.
std::string ReplaceLineFeeds(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

// The viewer asks for the document by this name.
[[maybe_unused]] const bool kRegistered = [] {
  // Runs during static initialisation but only stores the callback; the template and SwaggerInfo
  // are first read when a document is requested. The lambda also selects one of the ReadDoc
  // overloads, which the bare name could not.
  Register("swagger", [] { return ReadDoc(); });
  return true;
}();

}  // namespace

// The reference is to a constant that lives until the process ends.
const std::string& TemplateText() { return kTemplate; }

std::string ReadDoc() { return ReadDoc(SwaggerInfo); }

std::string ReadDoc(const swaggerInfo& info) { return internal::ReadDocFrom(kTemplate, info); }

std::string internal::ReadDocFrom(std::string_view template_text, const swaggerInfo& info) {
  // The caller's values are const and may be the shared SwaggerInfo, so the escaping works on a
  // private copy.
  swaggerInfo copy = info;
  copy.Description = ReplaceLineFeeds(std::move(copy.Description));
  auto filled = Execute(template_text, copy);
  // The result owns its text in both cases, so template_text needs to live only for the call.
  return filled ? *filled : std::string(template_text);
}

}  // namespace tarnwick::docs
