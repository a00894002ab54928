# Writes a C++ source that carries a file's bytes:
#   cmake -DINPUT=file -DOUTPUT=file.cc -DNAME=function -DHEADER=header.h -P EmbedFile.cmake
# The source defines `std::span<const unsigned char> larko::NAME()`.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Made from ${INPUT} at build time; do not edit.
#include \"${HEADER}\"

namespace larko {
namespace {
constexpr unsigned char kBytes[${size}] = {
  ${bytes}
};
}  // namespace

std::span<const unsigned char> ${NAME}() { return kBytes; }

}  // namespace larko
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
