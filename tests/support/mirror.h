// Points the product's release endpoints at the local mirror (machine-wide overrides in HKLM)
// and sets the stored region; everything is removed again when the object goes.
#pragma once

#include <string>
#include <string_view>

namespace halvex::test {

class MirrorEndpoints {
 public:
  // variant: "ok" or the mirror's misbehaviour words ("status-404", "no-asset+crlf", …),
  // applied to both regions.
  explicit MirrorEndpoints(std::string_view variant = "ok");
  ~MirrorEndpoints();
  MirrorEndpoints(const MirrorEndpoints&) = delete;
  MirrorEndpoints& operator=(const MirrorEndpoints&) = delete;

  // Region value in HKCU (read before HKLM); empty deletes it from both hives.
  static void SetRegion(std::string_view region);
  // http://127.0.0.1:<port>/<region>/<variant>/
  static std::string Base(std::string_view region, std::string_view variant = "ok");
  static std::string TlsBase(std::string_view region, std::string_view variant = "ok");
};

}  // namespace halvex::test
