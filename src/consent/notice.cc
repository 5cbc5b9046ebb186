/*
 * Writes and checks the stored acceptance of the recording notice. accept_notice renders the
 * current version and time and replaces the file; require_notice reads it back through
 * Acceptance::parse. The version must be equal, not just high enough, so raising kNoticeVersion
 * makes each user accept again.
 */
#include "consent/notice.h"

#include "base/file_util.h"
#include "base/write_atomic.h"
#include "data_store/data_dir.h"
#include "data_store/record_format.h"

namespace tesk::consent {

std::optional<Acceptance> Acceptance::parse(std::string text) {
  auto json = record::parse(std::move(text));
  if (!json) return std::nullopt;
  record::ObjectReader r(json->root());
  Acceptance a{r.date_time("accepted_at"), r.u32("version")};
  // One check after both reads covers either member being missing or of the wrong type; until then
  // `a` may hold unusable values.
  if (r.failed()) return std::nullopt;
  return a;
}

std::string Acceptance::to_record() const {
  record::Json j = record::Json::object();
  j["version"] = version;
  j["accepted_at"] = accepted_at.to_rfc3339();
  return record::render(j);
}

Status require_notice(const std::filesystem::path& path) {
  auto text = file::read_all(path);
  if (text) {
    auto acceptance = Acceptance::parse(std::move(*text));
    if (acceptance && acceptance->version == kNoticeVersion) return {};
  }
  return Error(std::string(kNotAcceptedMessage));
}

Status accept_notice(const std::filesystem::path& path) {
  // The directory has to exist before the record can be written into it.
  if (Status dirs = ensure_dirs(); !dirs) return dirs;
  const Acceptance acceptance{DateTime::now_local(), kNoticeVersion};
  return write_atomic(path, acceptance.to_record(), Durability::durable);
}

}  // namespace tesk::consent
