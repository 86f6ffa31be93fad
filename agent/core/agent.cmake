# CatalogAgent: registry, scan pipeline, loop and lifecycle, cloud follow-up
# seams and backup wrappers. Part of lumora_core.
target_sources(lumora_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/catalog_agent_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalog_agent_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalog_agent_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalog_agent_followup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalog_agent_backup.cpp
)
