# cmake -DIN=file -DOUT=file.cpp -DNAMESPACE=ns -DFUNCTION=name -P embed.cmake
# Writes a C++ source that defines ns::name(), returning the bytes of IN as
# a std::string_view, or nullopt when IN does not exist.
if(EXISTS "${IN}")
  file(READ "${IN}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(('\\\\x..',){16})" "\\1\n" bytes "${bytes}")
  set(body "static const char kData[] = {\n${bytes}0};\n  return std::string_view(kData, ${size});")
else()
  set(body "return std::nullopt;")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.
#include <optional>
#include <string_view>

namespace ${NAMESPACE} {

std::optional<std::string_view> ${FUNCTION}() {
  ${body}
}

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
