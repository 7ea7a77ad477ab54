# The vqx executable links statically: take the archives of the libraries
# that have them, for every target, so one set of libraries is in use.
if(VQX_STATIC)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(ZLIB_USE_STATIC_LIBS TRUE)
endif()
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt 9 REQUIRED)
# fmt is compiled once into an archive of our own, since Debian ships only
# the shared library and the header-only form: a static executable needs the
# archive, and with it a unit that formats reads fmt/core.h alone instead of
# compiling fmt's whole implementation again.
add_library(vqx_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt/format.cc)
target_include_directories(vqx_fmt SYSTEM PUBLIC $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
find_package(ZLIB REQUIRED)
find_package(pugixml REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBELF REQUIRED IMPORTED_TARGET libelf)
if(VQX_STATIC)
  find_library(VQX_LIBELF_ARCHIVE NAMES libelf.a HINTS ${LIBELF_LIBRARY_DIRS} REQUIRED)
  set_target_properties(PkgConfig::LIBELF PROPERTIES INTERFACE_LINK_LIBRARIES "${VQX_LIBELF_ARCHIVE};${ZLIB_LIBRARIES}")
endif()
# ZIP archives are read with Debian's minizip, whose archive needs only zlib.
find_path(VQX_MINIZIP_INCLUDE_DIR minizip/unzip.h REQUIRED)
find_library(VQX_MINIZIP_ARCHIVE NAMES libminizip.a REQUIRED)
add_library(vqx_minizip INTERFACE)
target_include_directories(vqx_minizip SYSTEM INTERFACE ${VQX_MINIZIP_INCLUDE_DIR})
target_link_libraries(vqx_minizip INTERFACE ${VQX_MINIZIP_ARCHIVE} ZLIB::ZLIB)
find_package(Threads REQUIRED)
if(VQX_TESTS)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
endif()
