# Media hash lists on the drives: the manifest step of a scan, the per-drive
# verification document and the verify requests' hash jobs. Part of
# lumora_core.
target_sources(lumora_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/verification_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan_step_manifests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drive_verifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalog_agent_verify.cpp
)
target_link_libraries(lumora_core PUBLIC lumora_mhl)
