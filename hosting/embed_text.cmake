# Turns a text file into a C++ source that holds it as a byte array: the registration script
# travels inside the library the way a REGISTRY resource does on Windows.
#   cmake -DINPUT=file.rgs -DOUTPUT=file.cpp -DFUNCTION=Name -DNAMESPACE=ns -P embed_text.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    "
       bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from ${INPUT} at build time; do not edit.\n"
"#include <string_view>\n\n"
"namespace ${NAMESPACE} {\n\n"
"namespace {\n"
"const unsigned char kText[] = {\n    ${bytes}0};\n"
"} // namespace\n\n"
"std::string_view ${FUNCTION}() {\n"
"    return {reinterpret_cast<const char*>(kText), ${size}};\n"
"}\n\n"
"} // namespace ${NAMESPACE}\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
