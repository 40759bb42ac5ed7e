# Joins the app page from its sources into one document. Run by the build:
#   cmake -DSRC=<page folder> -DHTML=<joined page>
#         -DWEB_URL=<service web address> -P join.cmake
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
