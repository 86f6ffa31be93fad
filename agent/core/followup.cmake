# Cloud follow-up components of the agent: the drive update queue, the
# remote command poll and the mount-status pass. Part of lumora_core.
target_sources(lumora_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/drive_upsert_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drive_send_order.cpp
  ${CMAKE_CURRENT_LIST_DIR}/remote_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mount_status.cpp
)
lumora_test(followup_components_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/drive_upsert_queue_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/drive_send_order_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/remote_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mount_status_test.cpp
  LIBS lumora_core)
