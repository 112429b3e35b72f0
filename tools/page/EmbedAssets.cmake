# Writes OUTPUT, a C++ file holding each of the FILES (comma-separated, under SOURCE_DIR) as
# bytes, for tools/page/PageAssets.h. Run at build time: cmake -P.
string(REPLACE "," ";" FILES "${FILES}")
set(body "")
set(table "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${SOURCE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR size "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n  " bytes "${bytes}")
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  else()
    set(type "application/octet-stream")
  endif()
  string(APPEND body "const unsigned char kAsset${index}[] = {\n  ${bytes}0};\n")
  string(APPEND table "    {\"${name}\", \"${type}\", {reinterpret_cast<const char*>(kAsset${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Generated from tools/page/assets/ by EmbedAssets.cmake; do not edit.
#include \"tools/page/PageAssets.h\"

namespace redeye::tool::page {

namespace {

${body}
const PageAsset kAssets[] = {
${table}};

}  // namespace

const PageAsset* FindPageAsset(std::string_view name) {
  for (const PageAsset& asset : kAssets)
    if (asset.name == name) return &asset;
  return nullptr;
}

}  // namespace redeye::tool::page
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
