# zarkel_embed(TARGET NAMESPACE FILES...)
# Builds a static library TARGET whose source holds the bytes of FILES and
# one function in NAMESPACE:
#   std::string_view Embedded(std::string_view name);  // "" when unknown
# where name is each file's name without its folder. The bytes are read at
# build time, so editing a file rebuilds the library.
function(zarkel_embed target ns)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp)
  string(REPLACE ";" "|" files "${ARGN}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNS=${ns} "-DFILES=${files}"
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_write.cmake
    DEPENDS ${ARGN} ${PROJECT_SOURCE_DIR}/cmake/embed_write.cmake
    COMMENT "Embedding files into ${target}" VERBATIM)
  add_library(${target} STATIC ${out})
endfunction()
