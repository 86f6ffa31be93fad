# The Firebase backend: service-account credentials and tokens, the Firestore
# and Cloud Storage REST clients, and FirebaseSync on top of them. Part of
# lumora_cloud.
target_sources(lumora_cloud PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/firebase_http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/firebase_credentials.cpp
  ${CMAKE_CURRENT_LIST_DIR}/firestore_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/storage_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/firebase_sync.cpp
)
# Volume normalisers, text helpers and the catalog's compressed form.
target_link_libraries(lumora_cloud PUBLIC lumora_catalog)

lumora_test(firebase_clients_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/firebase_credentials_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/firestore_client_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/storage_client_test.cpp
  LIBS lumora_cloud firebase_test_support)
