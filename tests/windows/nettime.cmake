# The SNTP timestamp arithmetic (tests/nettime) and the client's checks of a reply against a
# scripted responder on loopback (Winsock), cross-built and run under Wine. The other queries
# against scripted servers use POSIX sockets and processes and stay with the native build; the
# Windows query itself is also tested against chronyd by run-script-tests.sh.
if(NOT TARGET kestro_nettime OR NOT EXISTS ${KESTRO_REPO}/tests/nettime/net_time_stamp_test.cpp)
  return()
endif()
add_executable(kestro_nettime_win_tests ${KESTRO_REPO}/tests/nettime/net_time_stamp_test.cpp
  ${KESTRO_REPO}/tests/nettime/reply_checks_test.cpp
  ${KESTRO_REPO}/tests/nettime/scripted_time_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_main_win32.cpp)
target_link_libraries(kestro_nettime_win_tests PRIVATE kestro_nettime kestro_test_support GTest::gtest
                      ws2_32)
# The reply checks' temporary folder (tests/support/temp_dir.h) is made with mkdtemp.
target_compile_options(kestro_nettime_win_tests PRIVATE
  -include ${CMAKE_CURRENT_LIST_DIR}/posix/posix_compat_win32.h)
# That case takes its expectations from the C library's gmtime back to 1900; Windows' C library
# has no dates before 1970.
target_compile_definitions(kestro_nettime_win_tests PRIVATE
  KESTRO_NATIVE_ONLY_TESTS="NetTimeStampTest.CalendarRoundTripsAgreeWithTheCLibrary")
# mingw's <time.h> offers gmtime_r, which the test reads its expectations with, on request.
target_compile_definitions(kestro_nettime_win_tests PRIVATE _POSIX_THREAD_SAFE_FUNCTIONS)
gtest_discover_tests(kestro_nettime_win_tests TEST_PREFIX "win.nettime." DISCOVERY_TIMEOUT 120)
