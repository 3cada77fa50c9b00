// The page a window loads and the scripts that connect it to the host.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::ui {

// The document loaded when the embedded index page is missing from the executable.
inline constexpr std::string_view kAssetsMissingHtml =
    "<h1 style='color:red'>UI assets missing — rebuild required</h1>";

// Puts the stylesheet and the script into the document in place of their exact markers
// ("<link rel=\"stylesheet\" href=\"styles.css\" />" and "<script src=\"app.js\"></script>"),
// the first occurrence of each; plain text replacement, a missing marker leaves the text as is.
std::string inlineAssets(std::string_view html, std::string_view css, std::string_view js);

// Reads one embedded page file ("assets/index.html"); nothing when it is not there.
using AssetReader = std::function<std::optional<std::string>(std::string_view name)>;
AssetReader EmbeddedAssets();

// The document to load: index.html with styles.css and app.js inlined, or kAssetsMissingHtml
// (with an error log record) when index.html cannot be read. Missing CSS or script inline as
// empty text.
std::string pageDocument(const AssetReader& read);

// The script that defines window.halvex.call(method, args) over the bound host function
// `hostFunction` (one request text in, one reply text out).
std::string bridgeScript(std::string_view hostFunction);

// A JSON string literal for the text (quotes included), safe inside a script.
std::string jsonString(std::string_view text);

}  // namespace halvex::ui
