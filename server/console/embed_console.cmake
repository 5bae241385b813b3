# Writes OUTPUT, a C++ source holding each of FILES (names relative to SOURCE_DIR, separated by
# '|') as bytes, and console_files() listing them: the console is compiled into kestro-otpd, so
# the files need no build step of their own and nothing installed beside the program.
# Run as `cmake -DSOURCE_DIR=... -DOUTPUT=... -DFILES=a|b -P embed_console.cmake`.
string(REPLACE "|" ";" files "${FILES}")
set(text "// Generated from server/console/ by embed_console.cmake: edit the files there.\n")
string(APPEND text "#include \"api/console_files.h\"\n\nnamespace otpd {\n\nnamespace {\n\n")
set(table "")
set(index 0)
foreach(name IN LISTS files)
  file(READ "${SOURCE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR size "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND text "const unsigned char file${index}[${size} + 1] = {\n    ${bytes}0};\n\n")
  string(APPEND table "    {\"${name}\", {reinterpret_cast<const char*>(file${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND text "const ConsoleFile files[] = {\n${table}};\n\n} // namespace\n\n")
string(APPEND text "std::span<const ConsoleFile> console_files() {\n    return files;\n}\n\n")
string(APPEND text "} // namespace otpd\n")
file(WRITE "${OUTPUT}" "${text}")
