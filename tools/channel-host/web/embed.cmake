# Writes OUT, a C++ file that holds each of FILES ('|' between them) as
# bytes, for webPageFiles() (page.h).
string(REPLACE "|" ";" files "${FILES}")
set(arrays "")
set(entries "")
set(n 0)
foreach(file IN LISTS files)
  get_filename_component(name "${file}" NAME)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char file${n}[] = {${bytes}0};\n")
  string(APPEND entries "    {\"${name}\", file${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
  "// Made by tools/channel-host/web/embed.cmake from the page's files.\n"
  "#include \"tools/channel-host/web/page.h\"\n\n"
  "namespace chnhost {\n\nnamespace {\n\n${arrays}\nconst WebPageFile files[] = {\n${entries}};\n\n}  // namespace\n\n"
  "std::span<const WebPageFile> webPageFiles() { return files; }\n\n}  // namespace chnhost\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
