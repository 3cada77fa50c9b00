// The browser host: the page of a window served on 127.0.0.1 to a real browser, for machines
// without WebView2 (and for driving the UI from a test browser). The native window stays, with
// the same styling and thread; only the page lives elsewhere.
//
//   http://127.0.0.1:<port>/<token>/              the page (init scripts put first in <head>)
//   http://127.0.0.1:<port>/<token>/call/<name>   POST: a bound function; the body is its text,
//                                                 the reply its result (run on the window thread)
//   http://127.0.0.1:<port>/<token>/events        GET: server-sent events, one script per event,
//                                                 evaluated by the page (host→page)
//
// Every request must carry the window's token (32 random bytes, hex; compared in constant
// time), a Host header that is exactly "127.0.0.1:<port>" (a DNS-rebinding page sends its own
// name) and, when it has an Origin, exactly "http://127.0.0.1:<port>". Anything else is
// answered 403 before any handler sees it. Nothing but the three routes is served.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/loopback_http.h"

namespace halvex::ui::browser {

enum class Route { Page, Call, Events };

// What to do with a request: a route (status 200) or the status to refuse it with.
struct Decision {
  int status = 403;
  Route route = Route::Page;
  std::string binding;  // the function name of a Call
};

Decision classify(const platform::loopback::Request& request, int port, std::string_view token);

// Equal texts; the time taken does not depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// 64 hex digits from the system's random generator.
std::string newToken();

// The document with the scripts placed at the start of <head> (or of the document when it has
// none), so they run before the page's own.
std::string withInitScripts(std::string_view html, const std::vector<std::string>& scripts);

// One server-sent event carrying the script (a "data:" line per line of it).
std::string eventFrame(std::string_view script);

}  // namespace halvex::ui::browser
