# Turns a text file into a C++ source defining
#   const std::string_view <NAME> in namespace <NAMESPACE>
# as a char array, so the binary carries the text without reading files at
# run time. Run in script mode: cmake -DINPUT=.. -DOUTPUT=.. -DNAME=.. -DNAMESPACE=.. -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the initialiser into lines of 32 bytes to keep the file readable.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.
#include <string_view>

namespace ${NAMESPACE} {
namespace {
const char kData[${size} + 1] = {
${bytes}
0x00};
}  // namespace
extern const std::string_view ${NAME}(kData, ${size});
}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
