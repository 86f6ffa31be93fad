# The remote sync facade, part of lumora_cloud.
target_sources(lumora_cloud PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/remote_sync.cpp
)
lumora_test(remote_sync_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_sync_test.cpp
  LIBS lumora_cloud)
