#include "ui/page.h"

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "platform/embedded.h"

namespace halvex::ui {

namespace {

constexpr std::string_view kStylesheetMarker = "<link rel=\"stylesheet\" href=\"styles.css\" />";
constexpr std::string_view kScriptMarker = "<script src=\"app.js\"></script>";

std::string replaceFirst(std::string text, std::string_view marker, std::string_view open, std::string_view content,
                         std::string_view close) {
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return text;
  std::string replacement;
  replacement.reserve(open.size() + content.size() + close.size());
  replacement.append(open).append(content).append(close);
  text.replace(at, marker.size(), replacement);
  return text;
}

}  // namespace

std::string inlineAssets(std::string_view html, std::string_view css, std::string_view js) {
  std::string out = replaceFirst(std::string(html), kStylesheetMarker, "<style>", css, "</style>");
  return replaceFirst(std::move(out), kScriptMarker, "<script>", js, "</script>");
}

AssetReader EmbeddedAssets() {
  return [](std::string_view name) -> std::optional<std::string> {
    auto bytes = platform::EmbeddedFile(name);
    if (!bytes) return std::nullopt;
    return std::string(*bytes);
  };
}

std::string pageDocument(const AssetReader& read) {
  auto html = read("assets/index.html");
  if (!html) {
    LogError("failed to read embedded index.html", {{"err", "embedded file assets/index.html not found"}});
    return std::string(kAssetsMissingHtml);
  }
  const std::string css = read("assets/styles.css").value_or("");
  const std::string js = read("assets/app.js").value_or("");
  return inlineAssets(*html, css, js);
}

std::string jsonString(std::string_view text) {
  // Invalid UTF-8 is replaced rather than refused: the text still reaches the page.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string bridgeScript(std::string_view hostFunction) {
  const std::string fn = jsonString(hostFunction);
  return R"JS((() => {
  const host = )JS" + fn + R"JS(;
  window.halvex = {
    call(method, args) {
      const request = JSON.stringify({ method: method, args: args || null });
      return window[host](request).then((reply) => {
        const parsed = JSON.parse(reply);
        if (parsed && parsed.error) throw new Error(parsed.error);
        return parsed ? parsed.result : undefined;
      });
    },
  };
})();
)JS";
}

}  // namespace halvex::ui
