# The INI table of tests/platform against the profile functions themselves, under a Western and a
# Korean ANSI code page, with the expectations it has on Linux.
if(NOT TARGET kestro_platform OR NOT EXISTS ${KESTRO_REPO}/tests/platform/ini_profile_table_test.cpp)
  return()
endif()
add_executable(kestro_ini_table_win_tests ${KESTRO_REPO}/tests/platform/ini_profile_table_test.cpp)
target_link_libraries(kestro_ini_table_win_tests PRIVATE kestro_platform GTest::gtest_main)
foreach(lang en_US ko_KR)
  gtest_discover_tests(kestro_ini_table_win_tests TEST_PREFIX "win.${lang}." DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "LC_ALL=${lang}.UTF-8")
endforeach()
