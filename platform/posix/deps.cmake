# Link dependencies of the posix side of the seam: SQLite for the registry, mbed TLS's crypto
# library for data protection (Debian's 2.28 ships no CMake package), iconv from libc.
find_package(SQLite3 REQUIRED)
find_path(KESTRO_MBEDTLS_INCLUDE_DIR mbedtls/gcm.h REQUIRED)
find_library(KESTRO_MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
target_include_directories(kestro_platform PRIVATE ${KESTRO_MBEDTLS_INCLUDE_DIR})
target_link_libraries(kestro_platform PUBLIC SQLite::SQLite3 ${KESTRO_MBEDCRYPTO_LIBRARY}
                      ${CMAKE_DL_LIBS} pthread)
# A program that links the seam offers its registry connection to the libraries it loads (the
# agent library carries a copy of the seam of its own), so a process opens its store once.
target_link_options(kestro_platform INTERFACE
  "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:LINKER:--export-dynamic-symbol=kestro_registry_store_v1>")
