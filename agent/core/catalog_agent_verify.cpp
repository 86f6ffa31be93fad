// CatalogAgent: verifying the media hash lists of a drive on request.
#include "agent/core/catalog_agent.h"

namespace lumora {

void CatalogAgent::start_verify(const std::string& slug, const VerifyRequest& request,
                                const OwnerScope& owner_scope) {
  // front() needs at least one row: visible_drives throws for an unknown or foreign drive instead
  // of returning an empty list.
  Json record = visible_drives(owner_scope, slug).front();
  if (!registry_._drive_path_is_mounted(text_field(record, "volumePath")))
    throw AgentError(AgentErrorKind::OperationFailed, "The drive is not mounted; connect it and verify again.");
  // The record is handed over as read at this point, after the mount check. The slug comes from
  // the record, not from the request.
  verifier_->start(text_field(record, "slug"), record, request);
}

bool CatalogAgent::cancel_verify(const std::string& slug, const OwnerScope& owner_scope) {
  return verifier_->cancel(text_field(visible_drives(owner_scope, slug).front(), "slug"));
}

Json CatalogAgent::drive_verification(const std::string& slug, const OwnerScope& owner_scope) {
  const Json record = visible_drives(owner_scope, slug).front();
  // The volume name is the drive's present one, read from its record on each call.
  return verifier_->verification(text_field(record, "slug"), text_field(record, "volumeName"));
}

}  // namespace lumora
