# The platform seam's Windows side against the real APIs, under a Western and a Korean ANSI
# code page (Wine takes the code page from the locale: LC_ALL=ko_KR.UTF-8 gives 949).
if(NOT TARGET kestro_platform)
  return()
endif()
add_executable(kestro_platform_win32_tests ${CMAKE_CURRENT_LIST_DIR}/platform_win32_test.cpp)
target_link_libraries(kestro_platform_win32_tests PRIVATE kestro_platform GTest::gtest_main)
foreach(lang en_US ko_KR)
  gtest_discover_tests(kestro_platform_win32_tests TEST_PREFIX "${lang}." DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "LC_ALL=${lang}.UTF-8")
endforeach()
