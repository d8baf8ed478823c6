# The AuthZEN access service, the importer and exporter services, the sync watermark file and the
# directory synchronisation: sources of the directory library and of its tests.
set(EDS_ACCESS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/access.cc
  ${CMAKE_CURRENT_LIST_DIR}/watermark.cc
  ${CMAKE_CURRENT_LIST_DIR}/sync_filter.cc
  ${CMAKE_CURRENT_LIST_DIR}/importer.cc
  ${CMAKE_CURRENT_LIST_DIR}/exporter.cc
  ${CMAKE_CURRENT_LIST_DIR}/sync.cc)
set(EDS_ACCESS_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/access_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/watermark_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/sync_filter_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/importer_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/exporter_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/sync_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/sync_ostreld_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/meaning_test.cc)
set(EDS_ACCESS_DEPS brevane_authzen_servers simdjson::simdjson PkgConfig::XXHASH)
if(OSTREL_TESTS)
  set(EDS_ACCESS_TEST_DEPS internal_azm_worlds)
endif()
if(OSTREL_TESTS)
  # The synchronisation test starts a second server (once the test target is defined).
  cmake_language(DEFER CALL target_compile_definitions internal_eds_test PRIVATE
                 "OSTRELD_BINARY=\"$<TARGET_FILE:ostreld>\"")
  cmake_language(DEFER CALL add_dependencies internal_eds_test ostreld)
endif()
# The directory of a running ostreld seen by outside clients (python grpcio and HTTP).
if(OSTREL_TESTS)
  add_test(NAME internal_eds_access_e2e
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/testdata/access_e2e_test.py $<TARGET_FILE:ostreld>
            ${PROJECT_SOURCE_DIR})
endif()
