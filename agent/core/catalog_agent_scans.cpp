// CatalogAgent: the running scans, as the API lists and cancels them.
#include "agent/core/catalog_agent.h"

namespace lumora {

Json CatalogAgent::list_scans(const OwnerScope& owner_scope) {
  // One clock reading serves every snapshot, so all scans in an answer are measured against the
  // same moment.
  const double now = env_.monotonic();
  Json scans = Json::array();
  for (const auto& scan : pipeline_->scans().running()) {
    if (!registry_._drive_is_accessible(Json{{"ownerUid", scan->owner_uid()}}, owner_scope)) continue;
    scans.push_back(scan->snapshot(now));
  }
  return Json{{"scans", std::move(scans)}};
}

ScanRegistry::CancelOutcome CatalogAgent::cancel_scan(const std::string& slug,
                                                      const OwnerScope& owner_scope) {
  {
    // The inner block drops the registry lock before the pipeline's cancel is called, so the
    // registry is not held while that runs. Both checks come first: an unknown slug is NotFound,
    // another owner's drive is Forbidden.
    RecursiveMutexLock g(registry_._lock);
    auto it = registry_._drives.find(slug);
    if (it == registry_._drives.end()) throw AgentError(AgentErrorKind::NotFound, slug);
    if (!registry_._drive_is_accessible(*it, owner_scope)) throw AgentError(AgentErrorKind::Forbidden, slug);
  }
  return pipeline_->scans().cancel(slug);
}

}  // namespace lumora
