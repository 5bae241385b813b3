# Writes a man page from a program's own help, so the page says what the program says.
#   cmake -DPROGRAM=path -DSECTION=1 -DDESCRIPTION=text -DVERSION=x.y -DEXTRA=sections.roff
#         -DOUTPUT=name.1.gz -P make_man.cmake
# help2man formats "PROGRAM --help"; each command listed there ("  name  what it does") gets
# its own "PROGRAM name --help" under COMMANDS; EXTRA adds hand-written sections (FILES, ...).
find_program(HELP2MAN help2man REQUIRED)
find_program(GZIP gzip REQUIRED)
get_filename_component(work ${OUTPUT} DIRECTORY)
get_filename_component(page ${OUTPUT} NAME_WLE)
set(include ${work}/${page}.include)
set(plain ${work}/${page})

execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE usage RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed: ${rc}")
endif()
string(REGEX MATCHALL "\n  [a-z][a-z-]*  " listed "${usage}")
set(text "[COMMANDS]\n")
foreach(line ${listed})
  string(STRIP "${line}" command)
  execute_process(COMMAND ${PROGRAM} ${command} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${command} --help failed: ${rc}")
  endif()
  # roff: backslashes escaped, and no line may start with a control character.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND text ".SS ${command}\n.nf\n${help}.fi\n")
endforeach()
file(READ ${EXTRA} extra)
file(WRITE ${include} "${text}${extra}")

execute_process(
  COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=${SECTION}
          --name=${DESCRIPTION} --version-string=${VERSION} --include=${include}
          --output=${plain} ${PROGRAM}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${PROGRAM}: ${rc}")
endif()
# The date help2man writes comes from SOURCE_DATE_EPOCH when set, so a rebuild is the same.
execute_process(COMMAND ${GZIP} -9nf ${plain} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed: ${rc}")
endif()
