# KestroAgent.dll: the Windows form of the hosting room. The portable pieces (exports, class
# factory, registration script parser and registrar, registry tree) are the same sources as on
# Linux; what Windows has of its own replaces the rest:
#   type information  LoadRegTypeLib of the widl-built type library (type_info_cache.cpp)
#   registration      the REGISTRY resource 102, RegisterTypeLib / UnRegisterTypeLib
#   resources         TYPELIB 1, REGISTRY 102, the version block (KestroAgent.rc.in)
#   exports           KestroAgent.def; DllMain for unloading
# Included by hosting/CMakeLists.txt when building for Windows.
set(kestro_hosting_dir ${CMAKE_CURRENT_SOURCE_DIR})
set(kestro_hosting_win32 ${kestro_hosting_dir}/win32)
set(kestro_hosting_include ${kestro_hosting_dir}/include)

# The argument contract of calls by name is the portable one; the type information under it is
# the registered type library's.
add_library(kestro_typeinfo STATIC
  ${kestro_hosting_dir}/registry_tree.cpp
  ${kestro_hosting_dir}/type_description.cpp
  ${kestro_hosting_dir}/argument_coercion.cpp
  ${kestro_hosting_dir}/invoke_contract.cpp
  ${kestro_hosting_win32}/type_info_cache.cpp)
target_include_directories(kestro_typeinfo PUBLIC ${kestro_hosting_include}
                           PRIVATE ${PROJECT_SOURCE_DIR}/agent/include)
target_link_libraries(kestro_typeinfo PUBLIC kestro_platform oleaut32 ole32 uuid)

add_library(kestro_registrar STATIC
  ${kestro_hosting_dir}/registration_script.cpp
  ${kestro_hosting_dir}/registrar.cpp)
target_include_directories(kestro_registrar PUBLIC ${kestro_hosting_include})
target_link_libraries(kestro_registrar PUBLIC kestro_typeinfo kestro_platform)

# The type library, compiled by widl from the same IDL the Linux type description follows.
find_program(KESTRO_WIDL NAMES x86_64-w64-mingw32-widl widl REQUIRED)
set(KESTRO_WINE_IDL_DIR /usr/include/wine/wine/windows CACHE PATH
    "automation IDL files for widl (libwine-dev)")
set(KESTRO_STDOLE_DIR /usr/lib/x86_64-linux-gnu/wine/x86_64-windows CACHE PATH
    "where widl finds stdole2.tlb")
set(kestro_tlb ${CMAKE_CURRENT_BINARY_DIR}/KestroAgent.tlb)
add_custom_command(
  OUTPUT ${kestro_tlb}
  COMMAND ${KESTRO_WIDL} --win64 -t -I ${KESTRO_WINE_IDL_DIR} -L ${KESTRO_STDOLE_DIR}
          -o ${kestro_tlb} ${kestro_hosting_dir}/KestroAgent.idl
  DEPENDS ${kestro_hosting_dir}/KestroAgent.idl
  COMMENT "Compiling the type library KestroAgent.tlb"
  VERBATIM)
add_custom_target(KestroAgentTypeLibrary DEPENDS ${kestro_tlb})

set(kestro_rgs ${kestro_hosting_dir}/KestroAgent.rgs)
set(kestro_version_commas
    "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},${PROJECT_VERSION_TWEAK}")
set(kestro_version_text
    "${PROJECT_VERSION_MAJOR}, ${PROJECT_VERSION_MINOR}, ${PROJECT_VERSION_PATCH}, ${PROJECT_VERSION_TWEAK}")
configure_file(${kestro_hosting_win32}/KestroAgent.rc.in ${CMAKE_CURRENT_BINARY_DIR}/KestroAgent.rc
               @ONLY)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/KestroAgent.rc PROPERTIES
  OBJECT_DEPENDS "${kestro_tlb};${kestro_rgs}")

if(TARGET kestro_agent AND TARGET KestroCryptDH)
  add_library(KestroAgent SHARED
    ${kestro_hosting_dir}/exports.cpp
    ${kestro_hosting_dir}/class_factory.cpp
    ${kestro_hosting_win32}/server_registration.cpp
    ${kestro_hosting_win32}/dll_main.cpp
    ${kestro_hosting_win32}/KestroAgent.def
    ${CMAKE_CURRENT_BINARY_DIR}/KestroAgent.rc)
  add_dependencies(KestroAgent KestroAgentTypeLibrary)
  target_include_directories(KestroAgent PRIVATE ${kestro_hosting_include})
  target_link_libraries(KestroAgent PRIVATE kestro_registrar kestro_agent kestro_typeinfo
                        kestro_platform KestroCryptDH)
  if(TARGET kestro_nettime)
    target_link_libraries(KestroAgent PRIVATE kestro_nettime)
  endif()
  # The hosts load it by this name; no import library: nothing links against it.
  set_target_properties(KestroAgent PROPERTIES PREFIX "" OUTPUT_NAME KestroAgent)
  install(TARGETS KestroAgent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${kestro_tlb} DESTINATION ${CMAKE_INSTALL_BINDIR})

  # The MSI's class registration rows, from what DllRegisterServer writes (run under Wine by
  # scripts/build-windows.sh --package).
  add_executable(kestro-registration-rows ${kestro_hosting_win32}/registration_rows.cpp)
  target_link_options(kestro-registration-rows PRIVATE -municode)
  add_dependencies(kestro-registration-rows KestroAgent)
else()
  message(STATUS "KestroAgent: waiting for kestro_agent and KestroCryptDH")
endif()
