# Poll scheduler and drive backup documents, part of lumora_core.
target_sources(lumora_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/poll_scheduler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drive_backup.cpp
)
lumora_test(poll_scheduler_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/poll_scheduler_test.cpp
  LIBS lumora_core)
lumora_test(drive_backup_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/drive_backup_test.cpp
  LIBS lumora_core)
