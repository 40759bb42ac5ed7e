# Joins the app page from its sources and writes page_data.cpp with the
# page's and the logo's bytes. Run by the build:
#   cmake -DSRC=<page folder> -DOUT=<page_data.cpp> -DHTML=<joined page>
#         -DWEB_URL=<service web address> -P embed.cmake
# In index.html a line "<!-- include: name -->" is replaced by the file
# `name` of the same folder, and "@WEB_URL@" by the service's web address.
cmake_minimum_required(VERSION 3.25)

file(READ "${SRC}/index.html" page)
string(REGEX MATCHALL "<!-- include: [A-Za-z0-9_.-]+ -->" marks "${page}")
foreach(mark IN LISTS marks)
  string(REGEX REPLACE "<!-- include: ([A-Za-z0-9_.-]+) -->" "\\1" name "${mark}")
  file(READ "${SRC}/${name}" part)
  string(REPLACE "${mark}" "${part}" page "${page}")
endforeach()
string(REPLACE "@WEB_URL@" "${WEB_URL}" page "${page}")
file(WRITE "${HTML}" "${page}")

function(byte_array path var)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," hex "${hex}")
  set(${var} "${hex}" PARENT_SCOPE)
endfunction()

byte_array("${HTML}" page_bytes)
byte_array("${SRC}/logo-white.png" logo_bytes)
file(WRITE "${OUT}.tmp" "// Generated from internal/client/page by embed.cmake; do not edit.
#include \"internal/client/page/page.h\"

namespace zarkel::page {
namespace {
const char kPage[] = {${page_bytes}};
const char kLogo[] = {${logo_bytes}};
}  // namespace

std::string_view AppPage() { return {kPage, sizeof kPage}; }
std::string_view Logo() { return {kLogo, sizeof kLogo}; }

}  // namespace zarkel::page
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
