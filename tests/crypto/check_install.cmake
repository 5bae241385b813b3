# cmake -DBUILD_DIR=... -DPREFIX=... -DLIBDIR=lib -P check_install.cmake
# The runtime component holds the versioned libraries, the development component the link
# names and the header; together they make the layout a consumer builds against.
file(REMOVE_RECURSE ${PREFIX})
foreach(component crypto dev)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                          --component ${component}
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install --component ${component} failed: ${rc}")
  endif()
endforeach()
file(GLOB_RECURSE installed RELATIVE ${PREFIX} ${PREFIX}/*)
foreach(name KestroCryptDH KestroCrypt)
  foreach(suffix .so .so.1)
    if(NOT EXISTS ${PREFIX}/${LIBDIR}/lib${name}${suffix})
      message(FATAL_ERROR "missing after install: ${LIBDIR}/lib${name}${suffix} (have: ${installed})")
    endif()
  endforeach()
  if(NOT IS_SYMLINK ${PREFIX}/${LIBDIR}/lib${name}.so)
    message(FATAL_ERROR "${LIBDIR}/lib${name}.so is not the link name of the versioned library")
  endif()
endforeach()
foreach(f include/kestro/kestro_crypt.h)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "missing after install: ${f}")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
