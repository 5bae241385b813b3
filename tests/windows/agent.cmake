# The agent's own tests (tests/agent), cross-built and run under Wine against the real registry,
# CryptProtectData and the Korean ANSI code page the native stand-in uses (949). The cases that
# fork, open the native SQLite store or need the native time server stay with the native build.
if(NOT TARGET kestro_agent OR NOT EXISTS ${KESTRO_REPO}/tests/agent/agent_test_support.h)
  return()
endif()
set(agent_tests ${KESTRO_REPO}/tests/agent)
find_path(KESTRO_WIN_MBEDTLS_INCLUDE mbedtls/aes.h REQUIRED)
find_library(KESTRO_WIN_MBEDCRYPTO mbedcrypto REQUIRED)

add_executable(kestro_agent_win_tests
  ${agent_tests}/agent_test_support.cpp
  ${agent_tests}/records_test.cpp
  ${agent_tests}/token_store_test.cpp
  ${agent_tests}/passcode_test.cpp
  ${agent_tests}/env_info_test.cpp
  ${agent_tests}/method_frame_test.cpp
  ${agent_tests}/otplib_lifetime_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_main_win32.cpp)
# The reference passcode's HMAC comes from mbedtls_shim/hmac_over_mbedtls.h.
target_include_directories(kestro_agent_win_tests PRIVATE ${agent_tests}
                           ${CMAKE_CURRENT_LIST_DIR}/mbedtls_shim ${KESTRO_WIN_MBEDTLS_INCLUDE})
target_compile_options(kestro_agent_win_tests PRIVATE
  -include ${CMAKE_CURRENT_LIST_DIR}/posix/posix_compat_win32.h)
# An astral character is one default character to the native conversion and one per UTF-16 unit
# to Wine's WideCharToMultiByte: that case is the native stand-in's.
target_compile_definitions(kestro_agent_win_tests PRIVATE
  KESTRO_NATIVE_ONLY_TESTS="MethodFrameTest.CharacterOutsideCp949ReachesTheBodyAsQuestionMark")
target_link_libraries(kestro_agent_win_tests PRIVATE kestro_agent KestroCryptDH kestro_test_support
                      ${KESTRO_WIN_MBEDCRYPTO} GTest::gtest)
gtest_discover_tests(kestro_agent_win_tests TEST_PREFIX "win.agent." DISCOVERY_TIMEOUT 120
  PROPERTIES ENVIRONMENT "LC_ALL=ko_KR.UTF-8" RESOURCE_LOCK wine_registry)
