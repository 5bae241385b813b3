# KestroAgent.dll under Wine: the native class factory tests through LoadLibrary (tests/hosting),
# and the Windows program that goes through COM itself.
if(NOT TARGET KestroAgent)
  return()
endif()
set(hosting_tests ${KESTRO_REPO}/tests/hosting)
set(kestro_agent_dll "Z:${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/KestroAgent.dll")

if(EXISTS ${hosting_tests}/class_factory_test.cpp)
  add_executable(kestro_agent_library_win_tests
    ${CMAKE_CURRENT_LIST_DIR}/agent_library_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_main_win32.cpp
    ${hosting_tests}/class_factory_test.cpp)
  target_include_directories(kestro_agent_library_win_tests PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/posix ${hosting_tests}
    ${KESTRO_REPO}/agent/include ${KESTRO_REPO}/hosting/include)
  # The symbol table through nm is the native build's; here check-exports.sh reads the PE one.
  # Self-registration is checked with the real regsvr32 and reg query (run-script-tests.sh).
  target_compile_definitions(kestro_agent_library_win_tests PRIVATE
    KESTRO_AGENT_LIBRARY="${kestro_agent_dll}" KESTRO_NATIVE_ONLY_TESTS="AgentLibraryExports.*")
  target_link_libraries(kestro_agent_library_win_tests PRIVATE kestro_platform GTest::gtest)
  add_dependencies(kestro_agent_library_win_tests KestroAgent)
  gtest_discover_tests(kestro_agent_library_win_tests TEST_PREFIX "win." DISCOVERY_TIMEOUT 120
    PROPERTIES RESOURCE_LOCK wine_registry)
endif()

add_executable(kestro_automation_win_tests ${CMAKE_CURRENT_LIST_DIR}/automation_win32_test.cpp)
target_include_directories(kestro_automation_win_tests PRIVATE ${KESTRO_REPO}/agent/include
                           ${KESTRO_REPO}/platform/include)
target_link_libraries(kestro_automation_win_tests PRIVATE kestro_platform GTest::gtest_main ole32
                      oleaut32 uuid ws2_32 version)
add_dependencies(kestro_automation_win_tests KestroAgent)
foreach(lang en_US ko_KR)
  gtest_discover_tests(kestro_automation_win_tests TEST_PREFIX "win.${lang}." DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "LC_ALL=${lang}.UTF-8" RESOURCE_LOCK wine_registry)
endforeach()

add_test(NAME win.agent_export_table
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check-exports.sh ${KESTRO_MINGW_TRIPLE}-objdump
          $<TARGET_FILE:KestroAgent>
          "DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer")
# Bound at load time, by name, to the eight exports of KestroCryptDH.dll.
add_test(NAME win.agent_imports_the_crypto_library
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check-exports.sh --imports ${KESTRO_MINGW_TRIPLE}-objdump
          $<TARGET_FILE:KestroAgent> KestroCryptDH.dll
          "aes_dec aes_enc dhGen gen_aes_key gen_otp mr_sha1_csum sChDec sChEnc")
