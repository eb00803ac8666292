# Writes a C++ source holding the PEM bundle IN, followed by the optional PEM file EXTRA, as one
# string: cmake -DIN=<pem> [-DEXTRA=<pem>] -DOUT=<cpp> -P ...
file(READ "${IN}" pem)
if(EXTRA)
  file(READ "${EXTRA}" extra)
  string(APPEND pem "\n${extra}")
endif()
string(FIND "${pem}" ")nvpem\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the literal delimiter; cannot embed it")
endif()
file(WRITE "${OUT}.tmp"
  "// Generated at build time from ${IN}; do not edit.\n"
  "#include <string_view>\n"
  "namespace nv::detail {\n"
  "extern const std::string_view kBuiltinTrustAnchorsPem;\n"
  "const std::string_view kBuiltinTrustAnchorsPem = R\"nvpem(${pem})nvpem\";\n"
  "}  // namespace nv::detail\n")
file(RENAME "${OUT}.tmp" "${OUT}")
