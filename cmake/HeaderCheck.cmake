# Every header compiles on its own: one unit per header that includes only
# it, compiled outside any unity batch, so a header that leans on what its
# includer or a batch-mate happened to bring in fails here, in seconds, in
# every build that has tests (and so in CI), instead of in the one
# configuration that lacks it.
# The units are compiled unoptimised and without debug information: nothing
# but the compiler's front end is under test.
file(GLOB_RECURSE _vqx_headers CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}"
  "${PROJECT_SOURCE_DIR}/internal/*.h" "${PROJECT_SOURCE_DIR}/cmd/*.h" "${PROJECT_SOURCE_DIR}/tests/*.h"
  "${PROJECT_SOURCE_DIR}/bench/*.h")
list(SORT _vqx_headers)
set(_vqx_header_units)
foreach(_header IN LISTS _vqx_headers)
  string(REGEX REPLACE "\\.h$" ".cc" _unit "${PROJECT_BINARY_DIR}/header-check/${_header}")
  # Written only when it changes, so a configure rebuilds nothing.
  set(_text "#include \"${_header}\"\n")
  if(EXISTS "${_unit}")
    file(READ "${_unit}" _old)
  else()
    set(_old "")
  endif()
  if(NOT _old STREQUAL _text)
    file(WRITE "${_unit}" "${_text}")
  endif()
  list(APPEND _vqx_header_units "${_unit}")
endforeach()

add_library(vqx_header_check OBJECT ${_vqx_header_units})
set_target_properties(vqx_header_check PROPERTIES UNITY_BUILD OFF)
target_include_directories(vqx_header_check PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
target_compile_options(vqx_header_check PRIVATE ${VQX_WARNINGS} -O0 -g0)
# Include directories of every library a header may name.
target_link_libraries(vqx_header_check PRIVATE nlohmann_json::nlohmann_json Boost::headers OpenSSL::SSL
  OpenSSL::Crypto ZLIB::ZLIB pugixml::pugixml PkgConfig::LIBELF vqx_fmt GTest::gmock benchmark::benchmark)
# The benchmarks' headers read the build directory their programs are given.
target_compile_definitions(vqx_header_check PRIVATE VQX_DEFAULT_BUILD_DIR="${PROJECT_BINARY_DIR}")
