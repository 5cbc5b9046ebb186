#include "consent/notice.h"

#include "lib/file_util.h"
#include "lib/record_format.h"

namespace tesk::consent {

std::optional<Acceptance> Acceptance::parse(std::string text) {
  auto json = record::parse(std::move(text));
  if (!json) return std::nullopt;
  record::ObjectReader r(json->root());
  Acceptance a{r.date_time("accepted_at"), r.u32("version")};
  if (r.failed()) return std::nullopt;
  return a;
}

Status require_notice(const std::filesystem::path& path) {
  auto text = file::read_all(path);
  if (text) {
    auto acceptance = Acceptance::parse(std::move(*text));
    if (acceptance && acceptance->version == kNoticeVersion) return {};
  }
  return Error(std::string(kNotAcceptedMessage));
}

}  // namespace tesk::consent
