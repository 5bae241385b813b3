# The SNTP timestamp arithmetic (tests/nettime) cross-built and run under Wine. The queries
# against scripted servers use POSIX sockets and processes and stay with the native build; the
# Windows query itself is tested against chronyd by run-script-tests.sh.
if(NOT TARGET kestro_nettime OR NOT EXISTS ${KESTRO_REPO}/tests/nettime/net_time_stamp_test.cpp)
  return()
endif()
add_executable(kestro_nettime_win_tests ${KESTRO_REPO}/tests/nettime/net_time_stamp_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_main_win32.cpp)
target_link_libraries(kestro_nettime_win_tests PRIVATE kestro_nettime GTest::gtest)
# That case takes its expectations from the C library's gmtime back to 1900; Windows' C library
# has no dates before 1970.
target_compile_definitions(kestro_nettime_win_tests PRIVATE
  KESTRO_NATIVE_ONLY_TESTS="NetTimeStampTest.CalendarRoundTripsAgreeWithTheCLibrary")
# mingw's <time.h> offers gmtime_r, which the test reads its expectations with, on request.
target_compile_definitions(kestro_nettime_win_tests PRIVATE _POSIX_THREAD_SAFE_FUNCTIONS)
gtest_discover_tests(kestro_nettime_win_tests TEST_PREFIX "win.nettime." DISCOVERY_TIMEOUT 120)
