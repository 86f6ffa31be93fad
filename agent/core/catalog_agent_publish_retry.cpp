// CatalogAgent: the publish retry. Catalogs whose cloud publish failed stay
// marked pending in the registry and are sent again from their stored files,
// at most every PENDING_PUBLISH_RETRY_SECONDS unless forced; the check of a
// drive's published catalog decides whether a scan must publish again.
#include "agent/catalog/catalog_payload.h"
#include "agent/catalog/local_store.h"
#include "agent/cloud/agent_identity.h"
#include "agent/core/catalog_agent.h"
#include "agent/base/log.h"
#include "agent/base/json.h"

namespace lumora {

namespace {
constexpr const char* kUnavailableEndpoint = "remote sync endpoint is unavailable.";
constexpr const char* kMissingLocalCatalog =
    "Local catalog payload is unavailable. Run Scan now to rebuild it.";

// The stored compressed catalog as a payload, read without building a JSON
// value of its tree. Nothing when there is no compressed file or it does not
// read back as a JSON object; read_local_catalog_payload() then logs why and
// tries a legacy file.
std::optional<CatalogPayload> stored_catalog_payload(const std::string& catalog_dir,
                                                     const std::string& slug) {
  std::optional<std::string> bytes = read_local_catalog_compressed(catalog_dir, slug);
  if (!bytes) return std::nullopt;
  try {
    CatalogPayload payload = CatalogPayload::from_compressed(std::move(*bytes));
    if (payload.summary().is_object()) return payload;
  } catch (const std::exception&) {
    // Corrupt or truncated: the fallback reads it again and logs the cause.
  }
  return std::nullopt;
}

}  // namespace

Json CatalogAgent::retry_pending_cloud_publishes(bool force) {
  const auto pending = _pending_publish_drive_snapshots();
  Json summary = Json::object();
  summary["pendingBefore"] = pending.size();
  summary["attempted"] = 0;
  summary["recovered"] = 0;
  summary["pendingAfter"] = pending.size();
  if (pending.empty()) return summary;
  const double now = env_.monotonic();
  if (!force && now < _next_pending_publish_retry_at.load()) return summary;
  _next_pending_publish_retry_at.store(now + static_cast<double>(settings_.PENDING_PUBLISH_RETRY_SECONDS));
  sync_->probe_broker_pairing(false);
  if (!sync_->enabled()) return summary;

  int attempted = 0, recovered = 0;
  for (const auto& [slug, record] : pending) {
    // A whole JSON document only when the stored bytes cannot be used.
    std::optional<Json> fallback;
    std::optional<CatalogPayload> catalog = stored_catalog_payload(settings_.catalog_dir(), slug);
    if (!catalog) {
      fallback = read_local_catalog_payload(settings_.catalog_dir(), slug);
      if (fallback) catalog.emplace(*fallback);
    }
    if (!catalog) {
      _set_drive_publish_state(slug, true, std::nullopt, kMissingLocalCatalog);
      continue;
    }
    ++attempted;
    if (sync_->publish_catalog(record, *catalog)) {
      ++recovered;
      _set_drive_publish_state(slug, false, text_field(catalog->summary(), "updatedAt"));
    } else {
      const std::string detail = sync_->publish_error_detail();
      _set_drive_publish_state(slug, true, std::nullopt,
                               detail.empty() ? kUnavailableEndpoint : detail);
    }
  }
  const long long after = pending_publish_summary()["pendingCount"].get<long long>();
  summary["attempted"] = attempted;
  summary["recovered"] = recovered;
  summary["pendingAfter"] = after;
  if (recovered > 0) {
    log_info(strfmt("Recovered cloud publish for %d catalog(s). Remaining pending: %lld.",
                    recovered, after));
  }
  return summary;
}

bool CatalogAgent::_remote_catalog_is_published(const Json& record) {
  if (!sync_->enabled()) return true;
  if (flag_field(record, "cloudPublishPending")) return false;
  const std::string slug = text_field(record, "slug");
  const std::string owner = text_field(record, "ownerUid");
  if (slug.empty() || is_unowned_owner_uid(owner)) return true;
  CloudFetch fetched = sync_->fetch_private_drive(owner, slug);
  if (!fetched.ok) return true;
  if (!fetched.doc) return false;
  return to_int(fetched.doc->value("dataVersion", Json()), 0) > 0 &&
         !text_field(*fetched.doc, "catalogPath").empty();
}

}  // namespace lumora
