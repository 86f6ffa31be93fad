# CatalogAgent, the facade, and its parts: the drive registry, the scan
# pipeline, the cloud follow-up (settings and metadata sync, publish retry,
# cloud deletes owed, drive update queue) and the mount pass; the loop and
# lifecycle, remote commands and backup wrappers. Part of lumora_core.
target_sources(lumora_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/drive_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalog_agent_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalog_agent_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan_pipeline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan_step_clips.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan_step_changes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/change_recorder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/change_queries.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalog_agent_remount.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalog_agent_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalog_agent_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cloud_followup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalog_agent_backup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drive_backup_clips.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mount_pass.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalog_agent_scans.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalog_indexer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalog_search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalog_export.cpp
)
lumora_test(catalog_agent_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/catalog_agent_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/catalog_agent_registry_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/catalog_agent_scan_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/catalog_agent_loop_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/catalog_agent_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/catalog_agent_durability_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/catalog_agent_progress_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/catalog_agent_changes_test.cpp
  LIBS lumora_core)
lumora_test(catalog_agent_stress_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/catalog_agent_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/catalog_agent_stress_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/catalog_agent_listing_test.cpp
  LIBS lumora_core
  LABELS concurrency)
