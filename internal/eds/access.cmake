# The AuthZEN access service, the importer and exporter services, the sync watermark file and the
# directory synchronisation: sources of the directory library and of its tests.
set(EDS_ACCESS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/access.cc
  ${CMAKE_CURRENT_LIST_DIR}/watermark.cc
  ${CMAKE_CURRENT_LIST_DIR}/sync_filter.cc)
set(EDS_ACCESS_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/access_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/watermark_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/sync_filter_test.cc)
set(EDS_ACCESS_DEPS brevane_authzen_servers simdjson::simdjson PkgConfig::XXHASH)
