# cv_embed_assets(TARGET target DIR dist_dir FUNCTION ns::name DEPENDS files...)
# Adds to `target` a generated source that holds every file of `dist_dir` Brotli-compressed, with the
# script hashes of the content security policy; the function returns the cv::shell::AssetTable.
function(cv_embed_assets)
  cmake_parse_arguments(A "" "TARGET;DIR;FUNCTION" "DEPENDS" ${ARGN})
  string(MAKE_C_IDENTIFIER "${A_FUNCTION}" stem)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${stem}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND cv_embed_assets ${A_DIR} ${out} ${A_FUNCTION}
    DEPENDS cv_embed_assets ${A_DEPENDS}
    COMMENT "Embedding ${A_DIR}"
    VERBATIM)
  target_sources(${A_TARGET} PRIVATE ${out})
endfunction()
