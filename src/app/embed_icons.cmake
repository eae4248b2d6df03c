# Writes C++ source that carries the window icon files as byte arrays and
# defines kv::window_icon_files() over them, in the order given. Run by the
# build: cmake -DBASE=<folder> -DFILES=<a;b;c> -DOUT=<file.cpp> -P embed_icons.cmake
set(source "// Generated from ${FILES}. Do not edit.\n#include \"app/app_context.h\"\n\nnamespace {\n")
set(table "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${BASE}/${name}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n" hex "${hex}")
  string(APPEND source "const unsigned char kIcon${index}[] = {\n${hex}\n};\n")
  string(APPEND table "      {\"${name}\", kIcon${index}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND source "}  // namespace\n\nnamespace kv {\nstd::span<const IconFile> window_icon_files() {\n"
                     "  static const IconFile files[] = {\n${table}  };\n  return files;\n}\n}  // namespace kv\n")
file(WRITE "${OUT}.tmp" "${source}")
file(RENAME "${OUT}.tmp" "${OUT}")
