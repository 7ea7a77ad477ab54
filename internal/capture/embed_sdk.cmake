# Writes OUTPUT, a source file holding the PHP SDK (INPUT) as a byte array.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _bytes "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _list "${_hex}")
file(WRITE "${OUTPUT}.tmp" "// Generated from internal/capture/assets/sdk.php; do not edit.\n#include \"internal/capture/store.h\"\n\nnamespace vqx::capture {\nnamespace {\nconst unsigned char kSDK[] = {${_list}0};\n}  // namespace\n\nstd::string_view embeddedSDK() { return std::string_view(reinterpret_cast<const char*>(kSDK), ${_bytes}); }\n\n}  // namespace vqx::capture\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
