# Where the build tree and the installed tree look for the project's own shared libraries.
#
# RUNPATHs are relative to $ORIGIN, never absolute build paths. Whenever CMake is to rewrite a
# RUNPATH at install it pads the build one with ':' (one at least, more when the installed one
# is longer), and the loader reads an empty entry as the current directory: a library dropped
# there would be loaded. So there is no project-wide install RUNPATH, and a library that links
# another of ours carries one RUNPATH valid in both trees (kestro_shared_library_layout).
# Programs link only system libraries and static parts of the tree; they need none.
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
set(CMAKE_INSTALL_RPATH "")
set(CMAKE_INSTALL_RPATH_USE_LINK_PATH OFF)

# The agent is loaded by path (the class registry names it), never by the loader's search, so it
# lives in a directory of its own rather than among the libraries anything may link.
set(KESTRO_INSTALL_AGENTDIR "${CMAKE_INSTALL_LIBDIR}/kestro" CACHE STRING
    "where libKestroAgent.so is installed, relative to the prefix")

# The shared libraries of the build tree sit where they are installed relative to each other
# (lib/ and lib/kestro/ under the build directory), so a library that links another carries
# one RUNPATH, the same in both trees, and CMake never rewrites it (a rewrite always leaves an
# empty entry behind: the trailing ':' CMake adds to every RUNPATH it will change).
set(KESTRO_BUILD_LIBDIR ${CMAKE_BINARY_DIR}/lib)

# kestro_shared_library_layout(TARGET DIR): TARGET is installed in DIR (relative to the prefix),
# and links shared libraries installed in CMAKE_INSTALL_LIBDIR.
function(kestro_shared_library_layout target dir)
  if(WIN32)
    return()
  endif()
  file(RELATIVE_PATH relative "/root/${CMAKE_INSTALL_LIBDIR}" "/root/${dir}")
  file(RELATIVE_PATH up "/root/${dir}" "/root/${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${KESTRO_BUILD_LIBDIR}/${relative})
  if(NOT up STREQUAL "")
    set_target_properties(${target} PROPERTIES
      INSTALL_RPATH "$ORIGIN/${up}" BUILD_WITH_INSTALL_RPATH ON)
  endif()
endfunction()
