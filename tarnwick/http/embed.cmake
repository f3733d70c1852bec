# Writes OUT: a C++ source defining NAME (a char array holding IN's bytes,
# followed by a zero) and NAME_size (its length without the zero).
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(SIZE "${IN}" size)
get_filename_component(source "${IN}" NAME)
file(WRITE "${OUT}" "// Generated from ${source}; do not edit.\n#include <cstddef>\nnamespace tarnwick::controller {\nextern const char ${NAME}[] = {${bytes} 0};\nextern const std::size_t ${NAME}_size = ${size};\n}\n")
