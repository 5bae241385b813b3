# The invoke table and the variant conversion table of tests/hosting, run through the registered type library under Wine with the
# expectations it has on Linux, under a Western and a Korean locale.
if(NOT TARGET KestroAgent OR NOT EXISTS ${KESTRO_REPO}/tests/hosting/invoke_table_test.cpp)
  return()
endif()
add_executable(kestro_invoke_table_win_tests ${KESTRO_REPO}/tests/hosting/invoke_table_test.cpp
  ${KESTRO_REPO}/tests/hosting/variant_conversion_table_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/invoke_table_win32.cpp)
target_include_directories(kestro_invoke_table_win_tests PRIVATE ${KESTRO_REPO}/tests/hosting
                           ${KESTRO_REPO}/agent/include)
target_link_libraries(kestro_invoke_table_win_tests PRIVATE kestro_platform GTest::gtest_main
                      ole32 oleaut32 uuid)
add_dependencies(kestro_invoke_table_win_tests KestroAgent)
foreach(lang en_US ko_KR)
  gtest_discover_tests(kestro_invoke_table_win_tests TEST_PREFIX "win.${lang}." DISCOVERY_TIMEOUT
    120 PROPERTIES ENVIRONMENT "LC_ALL=${lang}.UTF-8" RESOURCE_LOCK wine_registry)
endforeach()
