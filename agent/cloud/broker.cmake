# The broker link: outbound HTTP, pairing and identity, the credential store
# with its keychain layer, the broker client and what lumora-pair does. Part of lumora_cloud.
target_sources(lumora_cloud PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/broker_http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/agent_identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pairing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keychain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/credential_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/broker_sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pair_tool.cpp
)
# Catalog uploads use the catalog's compressed form.
target_link_libraries(lumora_cloud PUBLIC lumora_catalog)
lumora_test(broker_link_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/broker_http_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/agent_identity_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/credential_store_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keychain_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cpp
  LIBS lumora_cloud PkgConfig::HTTPLIB)
lumora_test(broker_sync_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/broker_sync_test.cpp
  LIBS lumora_cloud)
lumora_test(pair_tool_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pair_tool_test.cpp
  LIBS lumora_cloud)
